// MeshControl: the one port through which the rest of the node (the consoles, the allow
// override) reaches the mesh. The mesh module implements it once it runs; until then
// NullMeshControl answers as a node whose mesh server does not run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "mesh/trust.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

// Error texts the consoles answer with 500 and 404.
inline constexpr const char* kSaveFailed = "failed to save settings";
inline constexpr const char* kNotRevoked = "peer not revoked";

// The mesh's part of the console's health answer and counters.
struct MeshHealth {
    bool identityEstablished = false;
    std::string nodeId;
    int64_t peerTotal = 0;
    int64_t peersOnline = 0;       // peers seen in the last 60 s
    int64_t peerIfacesOnline = 0;  // their reported addresses (1 each when none reported)
    int64_t meshSurface = 0;
    int64_t remoteBanReports = 0;
    int64_t meshIntelReceived = 0, meshIntelRejected = 0, meshIntelContributed = 0;
    std::map<std::string, int64_t> rejectionReasons;
};

// A join token issued for an invitation.
struct JoinInvite {
    std::string token;
    TimePoint expiresAt{};
};

class MeshControl {
public:
    virtual ~MeshControl() = default;

    // Whether the mesh server runs; the other calls may assume it does when this is true.
    virtual bool running() const = 0;
    virtual int64_t peerCount() const = 0;
    virtual std::map<std::string, TimePoint> peerStats() const = 0;  // peer → last seen
    // The live feed's "peers" payload; nullopt while the mesh does not run.
    virtual std::optional<std::string> peerSnapshotJson() const = 0;
    virtual MeshHealth health() const = 0;

    // Joins `peer` with a join token, announcing this node as `self` (bind_ip:mesh_port).
    virtual Status join(const std::string& peer, const std::string& token, const std::string& self) = 0;
    // Adds the peer to mesh.peers and its host to the trusted peers; kSaveFailed when the
    // runtime state could not be written (the change holds in memory).
    virtual Status addPeer(const std::string& peer) = 0;
    virtual void removeFromServer(const std::string& peer) = 0;
    // Drops the peer from mesh.peers and saves; false when the caller is to do that itself.
    virtual bool removePeer(const std::string& peer) = 0;
    // Revokes a member: out of the peer tables, mesh.peers, the trusted peers, the
    // authoritative list and the trust records; its certificates (those it connected with)
    // refused on every mesh endpoint until unrevokePeer. Errors: "bad request", kSaveFailed.
    virtual Status revokePeer(const std::string& peer) = 0;
    // Errors: "bad request", kNotRevoked, kSaveFailed.
    virtual Status unrevokePeer(const std::string& peer) = 0;
    virtual std::vector<RevokedPeer> revokedPeers() const = 0;

    // Whether this node is an authoritative peer, whose allows its peers apply.
    virtual bool isLocalAuthoritative() const = 0;
    // Sends an allow to the live peers (one hop); does not wait for them.
    virtual void broadcastAllow(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) = 0;

    // --- trust (available whether or not the server runs) ---
    virtual std::vector<TrustView> trustSnapshot() = 0;
    // One invalid report against the peer, as received.
    virtual void penalizePeer(const std::string& peer) = 0;
    // Level 0..3 (3 also makes the peer authoritative, others remove it from that list).
    // Error "bad request" when the peer does not normalise to an address.
    virtual Status setTrustLevel(const std::string& peer, int level) = 0;

    // --- membership and the federation switches ---
    virtual Result<JoinInvite> issueJoinToken(std::chrono::minutes lifetime) = 0;
    virtual void setTrustedNetworkSharing(bool enabled) = 0;
    virtual void setTrustedMeshNetwork(bool enabled) = 0;
};

class NullMeshControl : public MeshControl {
public:
    bool running() const override { return false; }
    int64_t peerCount() const override { return 0; }
    std::map<std::string, TimePoint> peerStats() const override { return {}; }
    std::optional<std::string> peerSnapshotJson() const override { return std::nullopt; }
    MeshHealth health() const override { return {}; }
    Status join(const std::string&, const std::string&, const std::string&) override {
        return Error{"mesh not running"};
    }
    Status addPeer(const std::string&) override { return {}; }
    void removeFromServer(const std::string&) override {}
    bool removePeer(const std::string&) override { return false; }
    Status revokePeer(const std::string&) override { return Error{"mesh not running"}; }
    Status unrevokePeer(const std::string&) override { return Error{"mesh not running"}; }
    std::vector<RevokedPeer> revokedPeers() const override { return {}; }
    bool isLocalAuthoritative() const override { return false; }
    void broadcastAllow(const std::string&, const std::string&, std::chrono::seconds) override {}
    std::vector<TrustView> trustSnapshot() override { return {}; }
    void penalizePeer(const std::string&) override {}
    Status setTrustLevel(const std::string&, int) override { return Error{"mesh not running"}; }
    Result<JoinInvite> issueJoinToken(std::chrono::minutes) override { return Error{"mesh not running"}; }
    void setTrustedNetworkSharing(bool) override {}
    void setTrustedMeshNetwork(bool) override {}
};

}  // namespace vg
