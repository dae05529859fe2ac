/*
 * Keeps the node's Ed25519 identity both on disk and in memory. load reads the file and accepts
 * either a JSON object (version, node_id, base64 keys) or an older hexadecimal text form; it
 * rewrites the hexadecimal form as JSON, and when the file is missing it generates a fresh
 * identity and writes it. loadOrCreate and repair install their result under the write lock, and
 * readers take copies under the read lock. initNodeIdentity and RepairIdentity wrap these two
 * calls with boot logging and end the process on failure.
 */
#include "mesh/identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/log.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

// Only the first 16 digest bytes are used, so every ID is "node_" plus 32 hex digits, 37
// characters in all.
std::string deriveNodeID(const Bytes& pub) {
    auto d = sha256(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
    return "node_" + hexEncode(d.data(), 16);
}

// Runs before each write and after each JSON load, so a file produced by write passes again when
// it is read back.
Status validateNodeIdentity(const std::string& id, const Bytes& pub, const Bytes& priv) {
    if (id.empty()) return Error{"missing node id"};
    if (pub.size() != 32) return Error{"invalid public key"};
    if (priv.size() != 64) return Error{"invalid private key"};
    if (deriveNodeID(pub) != id) return Error{"node id mismatch"};
    return {};
}

namespace {

// The private key is the seed followed by the public key: 32 + 32 = 64 bytes, which is the length
// validateNodeIdentity demands.
Result<NodeIdentityState> fromSeed(const Bytes& seed) {
    auto pub = ed25519PublicFromSeed(seed);
    if (!pub) return pub.error();
    NodeIdentityState s;
    s.PublicKey = *pub;
    s.PrivateKey = seed;
    s.PrivateKey.insert(s.PrivateKey.end(), pub->begin(), pub->end());
    s.NodeID = deriveNodeID(s.PublicKey);
    return s;
}

Result<NodeIdentityState> generate() {
    auto seed = randomBytes(32);
    if (!seed) return seed.error();
    return fromSeed(*seed);
}

}  // namespace

NodeIdentityStore::NodeIdentityStore(std::string path, const Clock* clock)
    : path_(std::move(path)), clock_(clock ? clock : &systemClock_) {}

// Validating first keeps a malformed state out of the file. created_at comes from clock_, so tests
// can inject a fixed time.
Status NodeIdentityStore::write(const NodeIdentityState& s) const {
    if (auto st = validateNodeIdentity(s.NodeID, s.PublicKey, s.PrivateKey); !st) return st;
    JsonWriter w(2);
    w.beginObject()
        .field("version", "v2")
        .field("node_id", s.NodeID)
        .field("public_key", base64Encode(s.PublicKey))
        .field("private_key", base64Encode(s.PrivateKey))
        .field("created_at", formatRFC3339UTC(clock_->now()))
        .endObject();
    return writeFileAtomic(path_, w.str(), ".identity-");
}

Result<NodeIdentityState> NodeIdentityStore::load() {
    auto content = readFile(path_);
    if (!content) {
        // Only a missing file leads to generation. Any other read failure, such as a permission
        // error, is returned, so an existing but unreadable identity is never replaced.
        if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) {
            auto s = generate();
            if (!s) return s.error();
            if (auto st = write(*s); !st) return st.error();
            return s;
        }
        return content.error();
    }
    std::string text = trimSpace(*content);
    if (text.empty()) return Error{"empty identity file"};

    // A JSON object with a non-empty version; anything else is the legacy hexadecimal form.
    auto parsed = parseJson(text);
    if (parsed && parsed->is_object()) {
        std::string version, nodeID, pubText, privText;
        const auto& j = *parsed;
        // All four fields must be strings. A JSON object that misses one, or has an empty version,
        // falls through to the hexadecimal path, which then rejects the JSON text.
        bool typed = getString(j, "nodeIdentityFile", "version", version).isOk() &&
                     getString(j, "nodeIdentityFile", "node_id", nodeID).isOk() &&
                     getString(j, "nodeIdentityFile", "public_key", pubText).isOk() &&
                     getString(j, "nodeIdentityFile", "private_key", privText).isOk();
        if (typed && !version.empty()) {
            auto pub = base64Decode(trimSpace(pubText));
            if (!pub) return wrapError("decode public key", pub.error());
            auto priv = base64Decode(trimSpace(privText));
            if (!priv) return wrapError("decode private key", priv.error());
            // Every field is trimmed, so surrounding whitespace in the file does not break
            // decoding or the ID comparison.
            NodeIdentityState s{trimSpace(nodeID), std::move(*pub), std::move(*priv)};
            if (auto st = validateNodeIdentity(s.NodeID, s.PublicKey, s.PrivateKey); !st) return st.error();
            return s;
        }
    }
    // Older form: the hex text is decoded and its SHA-256 digest becomes the seed, so the same
    // file always gives the same key pair. The file is then rewritten as JSON, and nothing is
    // returned if that write fails.
    auto raw = hexDecode(text);
    if (!raw || raw->empty()) return Error{"invalid legacy identity format"};
    auto digest = sha256(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    auto s = fromSeed(Bytes(digest.begin(), digest.end()));
    if (!s) return s.error();
    if (auto st = write(*s); !st) return st.error();
    return s;
}

Status NodeIdentityStore::loadOrCreate() {
    auto s = load();
    if (!s) return s.error();
    setNodeIdentity(std::move(*s));
    return {};
}

// Reads nothing from the existing file and replaces it unconditionally. The new identity is
// installed only after the write has succeeded.
Status NodeIdentityStore::repair() {
    auto s = generate();
    if (!s) return s.error();
    if (auto st = write(*s); !st) return st;
    setNodeIdentity(std::move(*s));
    return {};
}

// Returns a copy, so callers keep using it after the lock is released.
NodeIdentityState NodeIdentityStore::currentNodeIdentity() const {
    std::shared_lock lk(nodeIdentityMu);
    return identity_;
}

void NodeIdentityStore::setNodeIdentity(NodeIdentityState s) {
    std::unique_lock lk(nodeIdentityMu);
    identity_ = std::move(s);
}

void initNodeIdentity(NodeIdentityStore& store) {
    if (auto st = store.loadOrCreate(); !st) fatalf("[BOOT]⬡ Failed to initialize node identity: {}", st.message());
    logf("[BOOT]⬡ Node identity ready id={}", store.currentNodeIdentity().NodeID);
}

void RepairIdentity(NodeIdentityStore& store) {
    logf("[IDENTITY] Repairing node identity...");
    if (auto st = store.repair(); !st) fatalf("[IDENTITY] Failed to repair identity: {}", st.message());
    logf("[IDENTITY] Identity regenerated successfully id={}", store.currentNodeIdentity().NodeID);
}

}  // namespace vg
