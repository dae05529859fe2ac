// A node behind the trust and federation ports that records what it was asked to do.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mesh/federation_policy.hpp"
#include "mesh/trust.hpp"

namespace vgtest {

// Thread-safe: the trust store may call it from several reporting threads. A remote ban of a
// protected address answers Protected; otherwise `outcome` (Applied unless a test says else),
// and only an applied one lands in `bans`.
struct FakeTrustNode : vg::TrustNodePort {
    std::mutex mu;
    std::set<std::string> protectedAddrs;
    vg::RemoteBanOutcome outcome = vg::RemoteBanOutcome::Applied;
    std::vector<vg::RemoteBanRequest> requests;     // every call, in order
    std::map<std::string, vg::RemoteBanRequest> bans;  // applied, latest per address
    struct Allow {
        std::string ip, reason;
        std::chrono::seconds ttl;
    };
    std::vector<Allow> allows;
    std::vector<std::string> active;
    int saves = 0;
    std::string advertised;

    bool isProtectedAddress(const std::string& ip) override {
        std::lock_guard lk(mu);
        return protectedAddrs.count(ip) > 0;
    }
    vg::RemoteBanOutcome applyRemoteBan(const vg::RemoteBanRequest& req) override {
        std::lock_guard lk(mu);
        requests.push_back(req);
        if (protectedAddrs.count(req.ip) > 0) return vg::RemoteBanOutcome::Protected;
        if (outcome == vg::RemoteBanOutcome::Applied) bans[req.ip] = req;
        return outcome;
    }
    void allowIP(const std::string& ip, const std::string& r, std::chrono::seconds ttl) override {
        std::lock_guard lk(mu);
        allows.push_back({ip, r, ttl});
    }
    std::vector<std::string> activeMeshPeers() override {
        std::lock_guard lk(mu);
        return active;
    }
    bool saveConfig() override {
        std::lock_guard lk(mu);
        ++saves;
        return saveWorks;
    }
    bool saveWorks = true;
    std::string advertisedAddr() override {
        std::lock_guard lk(mu);
        return advertised;
    }
};

struct FakeFederationNode : vg::FederationNodePort {
    bool running = true;
    bool exchange = false;
    std::vector<std::string> connects;
    int peerClears = 0, remoteClears = 0, banBroadcasts = 0, peerBroadcasts = 0, saves = 0;

    bool meshServerRunning() override { return running; }
    void connectToPeer(const std::string& p) override { connects.push_back(p); }
    void clearPeerState() override { ++peerClears; }
    void clearRemoteBans() override { ++remoteClears; }
    void broadcastBans() override { ++banBroadcasts; }
    void broadcastPeers() override { ++peerBroadcasts; }
    bool exchangeConfigured() override { return exchange; }
    bool saveConfig() override {
        ++saves;
        return true;
    }
};

}  // namespace vgtest
