/*
 * Carries out a command-line join. It completes the target URL, chooses the address to advertise,
 * builds a mutual-TLS client from the explicit mesh.tls files, and posts the join request with the
 * token. On success it records the peers the reply lists as untrusted and the joined node itself
 * as trusted.
 */
#include "mesh/join.hpp"

#include "util/ip.hpp"

#include "core/log.hpp"
#include "mesh/mesh_tls.hpp"
#include "net/mesh_client.hpp"
#include "net/url.hpp"
#include "util/ip.hpp"

namespace vg {

std::string joinRequestURL(const std::string& url) {
    std::string u = url;
    if (u.rfind("https://", 0) != 0) u = "https://" + u;
    if (u.find("/mesh/join") == std::string::npos) {
        while (!u.empty() && u.back() == '/') u.pop_back();
        u += "/mesh/join";
    }
    return u;
}

std::string joinAdvertisedAddr(const std::string& bindIP, const std::string& meshPort,
                               const std::vector<std::string>& availableIPs) {
    std::string addr = bindIP;
    if ((addr.empty() || addr == "0.0.0.0") && !availableIPs.empty()) addr = availableIPs.front();
    if (!addr.empty() && addr.find(':') == std::string::npos) addr += ":" + (meshPort.empty() ? "9000" : meshPort);
    return addr;
}

std::string joinedPeerFromURL(const std::string& url) {
    std::string u = url;
    if (u.rfind("https://", 0) == 0) u = u.substr(8);
    return u.substr(0, u.find('/'));
}

int performJoin(boost::asio::io_context& io, const std::string& url, const std::string& token, const JoinContext& ctx) {
    logf("[MESH] Joining cluster at {}", url);
    const std::string target = joinRequestURL(url);
    const std::string addr = joinAdvertisedAddr(ctx.config.bind_ip, ctx.config.mesh_port, ctx.availableIPs);

    // Passing true demands all four mesh.tls files, so a join never falls back to the security.*
    // certificates.
    auto tls = meshTLSConfigs(ctx.config, true, ctx.advertisedHost);
    if (!tls) {
        logf("[MESH] Failed to build join client: {}", tls.message());
        return 1;
    }
    auto client = net::MeshHttpClient::create(io, {tls->client.certFile, tls->client.keyFile, tls->client.peerCaFile});
    if (!client) {
        logf("[MESH] Failed to build join client: {}", client.message());
        return 1;
    }
    auto r = (*client)->requestSync("POST", target, encodeJoinRequest(token, addr, ctx.capability));
    if (!r) {
        logf("[MESH] Join failed: {}", r.message());
        return 1;
    }
    if (r->status != 200) {
        logf("[MESH] Join rejected: {}", r->statusText());
        return 1;
    }
    // The reply is the joined node's word: its entries become peers to dial, never trusted
    // ones, and only as many as a cluster plausibly has.
    if (auto peers = decodePeerList(r->body)) {
        size_t kept = 0;
        for (const auto& p : *peers) {
            auto hp = net::splitHostPort(p);
            // Entries that are not a host:port pair with a literal IP host are skipped and do not
            // count toward the limit.
            if (!hp || !parseIP(hp->first)) continue;
            // Counting only kept entries means the 257th valid entry stops the loop, even if it is
            // preceded by any number of invalid ones.
            if (++kept > kMaxJoinReplyPeers) break;
            ctx.addPeer(p, false);
        }
    }
    // Its certificate was verified for this host: the one peer the join makes trusted.
    ctx.addPeer(joinedPeerFromURL(url), true);
    logf("[MESH] Join successful. Restart node to connect.");
    return 0;
}

}  // namespace vg
