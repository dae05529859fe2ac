// The node's Ed25519 identity: identity.key in the state directory, the node ID derived from
// the public key, and the one in-memory copy every signer and reader shares.
#pragma once

#include <shared_mutex>
#include <string>

#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vg {

struct NodeIdentityState {
    std::string NodeID;
    Bytes PublicKey;   // 32 bytes
    Bytes PrivateKey;  // 64 bytes: seed followed by the public key

    // Counts as established for the health report.
    bool established() const { return !NodeID.empty() && PublicKey.size() == 32 && PrivateKey.size() == 64; }
};

// "node_" + the first 16 bytes of SHA-256(pub) in lowercase hex.
std::string deriveNodeID(const Bytes& pub);

// Errors, first failure in this order: "missing node id", "invalid public key",
// "invalid private key", "node id mismatch". The private key's public half is not compared.
Status validateNodeIdentity(const std::string& id, const Bytes& pub, const Bytes& priv);

// Owns identity.key and the installed identity. Thread-safe: installing takes the write lock,
// readers take copies under the read lock.
class NodeIdentityStore {
public:
    explicit NodeIdentityStore(std::string path = "identity.key", const Clock* clock = nullptr);

    // Loads identity.key, creating it when missing and migrating the legacy hexadecimal form,
    // and installs the result. On failure the file is left as it was and nothing is installed.
    Status loadOrCreate();
    // Creates a brand-new identity, writes it over identity.key and installs it.
    Status repair();

    NodeIdentityState currentNodeIdentity() const;
    void setNodeIdentity(NodeIdentityState s);

    const std::string& path() const { return path_; }

private:
    Result<NodeIdentityState> load();
    Status write(const NodeIdentityState& s) const;

    std::string path_;
    const Clock* clock_;
    SystemClock systemClock_;
    mutable std::shared_mutex nodeIdentityMu;
    NodeIdentityState identity_;
};

// Start-up form: loads or creates and logs "[BOOT]⬡ Node identity ready id=..."; a failure
// ends the process with "[BOOT]⬡ Failed to initialize node identity: ...".
void initNodeIdentity(NodeIdentityStore& store);
// The -repair mode: logs, regenerates, and ends the process with status 1 on failure.
void RepairIdentity(NodeIdentityStore& store);

}  // namespace vg
