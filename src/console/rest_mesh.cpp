// Peers, peer trust, trusted peer addresses, mesh membership (join, invite, revoke) and the
// security settings.
#include <algorithm>

#include "console/live_feed.hpp"
#include "console/responses.hpp"
#include "console/rest_common.hpp"
#include "console/rest_handlers.hpp"
#include "console/security_settings.hpp"
#include "mesh/peers.hpp"
#include "mesh/trust.hpp"
#include "net/url.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg::console {
namespace {

// Answers the body {"ok":true}, used by change handlers that have nothing else to report.
void writeOk(net::HttpResponse& res) {
    JsonWriter w;
    w.beginObject().field("ok", true).endObject();
    writeJSON(res, w);
}

// Federation changes from the console are refused unless the operator enabled participation
// in the configuration file.
bool requireMeshParticipation(net::HttpResponse& res, const RestContext& ctx) {
    if (ctx.config->get()->trusted_mesh_network_enabled) return true;
    writeError(res, 403, "trusted mesh participation is off");
    return false;
}

// Runs the token, POST method and origin checks in that order and stops at the first failure,
// which has already written its own error response.
bool requireChange(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    return requireToken(req, res, ctx) && requirePost(req, res) && requireOrigin(req, res, ctx);
}

// A string key of the body; false when the body did not decode or the key is mistyped.
bool bodyString(const std::optional<nlohmann::json>& body, const char* key, std::string& out) {
    return body && getString(*body, "body", key, out).isOk();
}

std::string meshPortText(const Config& cfg) { return std::to_string(cfg.effectiveMeshPort()); }

// The live feed may be absent from the context, in which case nothing is pushed.
void broadcastPeers(const RestContext& ctx) {
    if (ctx.feed) ctx.feed->broadcastPeers();
}

// The security POST's effects outside the configuration record, over the operator interface.
class NodeSecurityPorts final : public SecurityPorts {
public:
    // Keeps a reference to the context, so an instance must not outlive it; apiSecurity builds one
    // on its stack for a single applySecuritySettings call.
    explicit NodeSecurityPorts(const RestContext& ctx) : ctx_(ctx) {}
    Status bootstrapExchange() override { return ctx_.node->exchange().bootstrapExchange(); }
    // The mesh acts on the change first (it sees the old value); the settings then hold the new
    // value in any case, so a node whose mesh ignores the switch still stores and saves it.
    void setTrustedNetworkSharing(bool enabled) override {
        ctx_.node->mesh().setTrustedNetworkSharing(enabled);
        ctx_.config->update([&](Config& c) { c.trusted_network_sharing_enabled = enabled; });
    }
    void setTrustedMeshNetwork(bool enabled) override {
        ctx_.node->mesh().setTrustedMeshNetwork(enabled);
        ctx_.config->update([&](Config& c) { c.trusted_mesh_network_enabled = enabled; });
    }
    void applyAllowlist(const std::vector<std::string>& base, const std::vector<std::string>& trustedPeers,
                        const std::vector<std::string>& whitelist) override {
        ctx_.node->applyAllowlist(base, trustedPeers, whitelist);
    }
    bool saveConfig() override { return ctx_.node->saveConfig(); }

private:
    const RestContext& ctx_;
};

// Serves both the GET answer and the answer after a successful POST, adding the exchange's live
// health and the node's cluster id to the stored configuration.
std::string securityAnswer(const RestContext& ctx) {
    const ExchangeHealth ex = ctx.node->exchange().health();
    SecurityReadOnly ro;
    ro.knownClustersJson = ex.knownClustersJson;
    ro.exchangeConnected = ex.connected;
    ro.clusterId = ctx.node->clusterId();
    return securitySettingsJson(*ctx.config->get(), ro);
}

}  // namespace

void apiPeers(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    // A mesh without a snapshot answers the JSON literal null rather than an error.
    writeJSON(res, ctx.node->mesh().peerSnapshotJson().value_or("null"));
}

void apiTrust(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    // After "[" the size exceeds 1 only once an element is written, so a comma precedes every
    // element but the first, and an empty snapshot gives "[]".
    std::string out = "[";
    for (const auto& v : ctx.node->mesh().trustSnapshot()) {
        if (out.size() > 1) out += ',';
        out += encodeTrustView(v);
    }
    out += ']';
    writeJSON(res, out);
}

void apiTrustPenalize(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireChange(req, res, ctx)) return;
    std::string peer;
    // An undecodable body, a missing or mistyped "peer" and an empty peer all answer 400 before
    // the mesh is touched.
    if (!bodyString(decodeBodyObject(req), "peer", peer) || peer.empty()) return writeError(res, 400, "bad request");
    ctx.node->mesh().penalizePeer(peer);
    writeOk(res);
}

void apiTrustSet(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireChange(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    std::string peer;
    int64_t level = -1;
    // bodyString fails first when the body did not decode, so *body is only dereferenced on a
    // decoded object; level must be 0 to 3 inclusive, e.g. 4 answers 400.
    if (!bodyString(body, "peer", peer) || !getInt(*body, "body", "level", level).isOk() ||
        peer.empty() || level < 0 || level > 3)
        return writeError(res, 400, "bad request");
    if (normalizePeerAddr(peer).empty()) return writeError(res, 400, "bad request");
    // A failed save of the trust table answers 500; any other refusal answers 400, both carrying
    // the mesh's message.
    if (Status st = ctx.node->mesh().setTrustLevel(peer, static_cast<int>(level)); !st)
        return writeError(res, st.message() == kSaveFailed ? 500 : 400, st.message());
    writeOk(res);
}

void apiTrusted(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    // Adding or removing trusted peer addresses also needs mesh participation switched on, checked
    // after the token, method and origin.
    if (!requireChange(req, res, ctx) || !requireMeshParticipation(res, ctx)) return;
    auto body = decodeBodyObject(req);
    std::string rawIP, action;
    if (!bodyString(body, "ip", rawIP) || !bodyString(body, "action", action)) return writeError(res, 400, "bad request");
    const std::string ip = cleanAddress(rawIP);
    // Only an address becomes a /32 or /128 entry; any other text would poison the saved list.
    if (ip.empty() || !parseIP(ip)) return writeError(res, 400, "bad request");
    // Only the exact actions "add" and "remove" are accepted; anything else answers 400 without
    // changing or saving the list.
    if (action == "add")
        ctx.node->addTrustedPeerIP(ip);
    else if (action == "remove")
        ctx.node->removeTrustedPeerIP(ip);
    else
        return writeError(res, 400, "bad request");
    // Saving happens for both actions; a failed save answers 500 and the list is not echoed.
    if (!ctx.node->saveConfig()) return writeError(res, 500, "failed to save settings");
    JsonWriter w;
    w.beginObject().field("ok", true).key("trusted_peers").stringArray(ctx.config->get()->security.trusted_peers).endObject();
    writeJSON(res, w);
}

void apiMeshJoin(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireChange(req, res, ctx) || !requireMeshParticipation(res, ctx)) return;
    auto body = decodeBodyObject(req);
    std::string peer, token;
    if (!bodyString(body, "peer", peer) || !bodyString(body, "token", token) || peer.empty() || token.empty())
        return writeError(res, 400, "bad request");
    MeshControl& mesh = ctx.node->mesh();
    // This check comes after body validation, so a malformed body answers "bad request" even when
    // the mesh is down.
    if (!mesh.running()) return writeError(res, 400, "mesh not running");
    // Bracketed for an IPv6 address, so the other node can split host and port.
    const std::string self = net::joinHostPort(ctx.node->advertiseAddr(), meshPortText(*ctx.config->get()));
    if (Status st = mesh.join(peer, token, self); !st) return writeError(res, 400, st.message());
    // The token is spent on the other node: a retry would get 401, so say what did happen.
    Status saved = mesh.addPeer(peer);
    // The feed is told of the new peer even when saving failed, because the join itself already
    // took effect.
    broadcastPeers(ctx);
    if (!saved) return writeError(res, 500, "joined; peer list not saved");
    writeOk(res);
}

void apiMeshInvite(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireChange(req, res, ctx) || !requireMeshParticipation(res, ctx)) return;
    // ttl stays empty for an empty or whitespace-only body, and inviteLifetime then picks its
    // default.
    std::optional<int64_t> ttl;
    if (!trimSpace(req.body).empty()) {
        auto body = decodeBodyObject(req);
        int64_t v = 0;
        if (!body || !getInt(*body, "body", "ttl_minutes", v).isOk()) return writeError(res, 400, "bad request");
        // Only a present, non-null ttl_minutes is passed on, so {"ttl_minutes":null} and {} both
        // get the default lifetime.
        if (body->contains("ttl_minutes") && !(*body)["ttl_minutes"].is_null()) ttl = v;
    } else if (req.bodyTooLarge) {
        return writeError(res, 400, "bad request");
    }
    auto invite = ctx.node->mesh().issueJoinToken(inviteLifetime(ttl));
    if (!invite) return writeError(res, 500, "failed to issue join token");

    auto cfg = ctx.config->get();
    // The peer text uses the advertised address and the mesh port; the remote curl command uses
    // the console's bind address and web port.
    const InviteTexts t = inviteTexts(invite->token, ctx.node->advertiseAddr(), meshPortText(*cfg), cfg->bind_ip, cfg->web_port);
    JsonWriter w;
    w.beginObject()
        .field("ok", true)
        .field("token", invite->token)
        .field("expires_at", formatRFC3339Local(invite->expiresAt))
        .field("peer", t.peer)
        .field("join_url", t.join_url)
        .field("join_cmd", t.join_cmd)
        .field("remote_curl", t.remote_curl)
        .endObject();
    writeJSON(res, w);
}

void apiMeshRevoke(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireChange(req, res, ctx)) return;
    std::string peer;
    if (!bodyString(decodeBodyObject(req), "peer", peer) || peer.empty()) return writeError(res, 400, "bad request");
    MeshControl& mesh = ctx.node->mesh();
    // Success, or any refusal other than "mesh not running", is final: it is broadcast and
    // answered here, a save failure with 500 and the rest with 400.
    if (Status st = mesh.revokePeer(peer); st || st.message() != "mesh not running") {
        broadcastPeers(ctx);
        if (!st) return writeError(res, st.message() == kSaveFailed ? 500 : 400, st.message());
        return writeOk(res);
    }
    // With no mesh to revoke through, the peer is removed directly: from the server when the mesh
    // runs, then from the peer list.
    if (mesh.running()) mesh.removeFromServer(peer);
    if (!mesh.removePeer(peer)) {
        // No mesh to do it: drop the peer from the configured list here, so it is not rejoined.
        const std::string key = normalizePeer(peer);
        bool dropped = false;
        // Peers are compared in normalised form, so every configured spelling of the same peer is
        // erased.
        ctx.config->update([&](Config& c) {
            dropped = std::erase_if(c.mesh.peers, [&](const std::string& p) { return normalizePeer(p) == key; }) > 0;
        });
        // The configuration is saved only when an entry was actually erased; a peer that was never
        // configured still answers ok.
        if (dropped && !ctx.node->saveConfig()) return writeError(res, 500, "failed to save settings");
    }
    broadcastPeers(ctx);
    writeOk(res);
}

void apiMeshUnrevoke(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireChange(req, res, ctx)) return;
    std::string peer;
    if (!bodyString(decodeBodyObject(req), "peer", peer) || peer.empty()) return writeError(res, 400, "bad request");
    if (Status st = ctx.node->mesh().unrevokePeer(peer); !st) {
        // Maps the mesh's message to a status: save failure 500, a peer that was not revoked 404,
        // anything else 400.
        const int code = st.message() == kSaveFailed ? 500 : st.message() == kNotRevoked ? 404 : 400;
        return writeError(res, code, st.message());
    }
    writeOk(res);
}

void apiSecurity(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    if (req.method == "GET") return writeJSON(res, securityAnswer(ctx));
    if (!requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    if (!body) return writeError(res, 400, "bad request");
    auto settings = decodeSecuritySettings(*body);
    if (!settings) return writeError(res, 400, "bad request");
    NodeSecurityPorts ports(ctx);
    // All validation and effects happen in applySecuritySettings; a non-200 outcome carries the
    // status and message to send.
    const SecurityOutcome out = applySecuritySettings(*settings, *ctx.config, ports);
    if (out.status != 200) return writeError(res, out.status, out.message);
    writeJSON(res, securityAnswer(ctx));
}

}  // namespace vg::console
