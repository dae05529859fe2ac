// The command-line join (-join with -t): complete the URL, work out the address to
// advertise, send the join over mutual TLS and record the peers it answers with.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "mesh/wire.hpp"
#include "util/error.hpp"

namespace boost::asio {
class io_context;
}

namespace vg {

// "10.0.0.5:9000" → "https://10.0.0.5:9000/mesh/join"; trailing slashes are dropped before
// the path is added; a URL already holding "/mesh/join" is kept as it is.
std::string joinRequestURL(const std::string& url);
// bind_ip, or when it is empty or 0.0.0.0 the first available address; with ":" and the mesh
// port added when it holds no ":". "" when there is nothing to advertise.
std::string joinAdvertisedAddr(const std::string& bindIP, const std::string& meshPort,
                               const std::vector<std::string>& availableIPs);
// The joined node's host and port: the URL without "https://" and without its path.
std::string joinedPeerFromURL(const std::string& url);

struct JoinContext {
    Config config;                       // loaded configuration
    std::string advertisedHost;          // for the certificate check
    std::vector<std::string> availableIPs;
    PeerCapability capability;           // this node's, identity already initialised
    // Records a peer for the next start: in mesh.peers, and with trusted also its host among
    // the trusted peers.
    std::function<void(const std::string& peer, bool trusted)> addPeer;
};

// The most entries of a join reply that are kept.
inline constexpr size_t kMaxJoinReplyPeers = 256;

// Runs the join on io (which must be running on other threads). Returns the exit status
// (0, or 1 after logging the failure), logging every step as operators expect.
int performJoin(boost::asio::io_context& io, const std::string& url, const std::string& token, const JoinContext& ctx);

}  // namespace vg
