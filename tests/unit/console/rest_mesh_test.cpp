#include <gtest/gtest.h>

#include "console/live_feed.hpp"
#include "console/rest_handlers.hpp"
#include "control/operator_control.hpp"
#include "core/config.hpp"

using namespace vg;
using namespace vg::console;
using namespace std::chrono_literals;

namespace {

// Admin token stored in the config; the invite test also checks that this text never appears in an
// invite answer.
const std::string kToken = "admin-secret-token";
using Handler = void (*)(const net::HttpRequest&, net::HttpResponse&, const RestContext&);

// Records every mesh call; the answers are set per test.
struct RecordingMesh : NullMeshControl {
    bool isRunning = false;
    // Left empty, apiPeers answers the literal "null"; when set, the text is passed through
    // unchanged.
    std::optional<std::string> snapshot;
    // A default-constructed Status counts as success, which is how tests reset a failure with "=
    // {}".
    Status joinResult;
    // Defaults to a valid invite, so apiMeshInvite succeeds unless a test swaps in an Error.
    Result<JoinInvite> invite = JoinInvite{"tok-123", TimePoint(std::chrono::seconds(1'900'000'000))};
    Status levelResult;
    bool removesPeer = true;
    std::vector<TrustView> trust;
    // One line per recorded call, in call order; tests compare the whole vector, so both order and
    // count matter.
    std::vector<std::string> calls;
    // Records the minutes passed to issueJoinToken; tests reset it for each row so that every row
    // must make its own call.
    std::optional<std::chrono::minutes> lifetime;

    bool running() const override { return isRunning; }
    std::optional<std::string> peerSnapshotJson() const override { return snapshot; }
    Status join(const std::string& p, const std::string& t, const std::string& self) override {
        calls.push_back("join " + p + " " + t + " " + self);
        return joinResult;
    }
    Status addResult;
    std::optional<Status> revokeResult;  // none: a node without the mesh module
    // Defaults to the kNotRevoked error, which apiMeshUnrevoke answers with 404 "peer not
    // revoked".
    Status unrevokeResult = Error{kNotRevoked};
    Status addPeer(const std::string& p) override {
        calls.push_back("add " + p);
        return addResult;
    }
    Status revokePeer(const std::string& p) override {
        // With revokeResult unset, the base class answers and nothing is recorded, so the revoke
        // test sees only "unserve" and "remove".
        if (!revokeResult) return NullMeshControl::revokePeer(p);
        calls.push_back("revoke " + p);
        return *revokeResult;
    }
    Status unrevokePeer(const std::string& p) override {
        calls.push_back("unrevoke " + p);
        return unrevokeResult;
    }
    void removeFromServer(const std::string& p) override { calls.push_back("unserve " + p); }
    // Returning false means the mesh did not hold the peer; the revoke test shows the handler then
    // edits the configured peer list itself and saves it.
    bool removePeer(const std::string& p) override {
        calls.push_back("remove " + p);
        return removesPeer;
    }
    std::vector<TrustView> trustSnapshot() override { return trust; }
    void penalizePeer(const std::string& p) override { calls.push_back("penalize " + p); }
    Status setTrustLevel(const std::string& p, int level) override {
        calls.push_back("level " + p + " " + std::to_string(level));
        return levelResult;
    }
    Result<JoinInvite> issueJoinToken(std::chrono::minutes m) override {
        lifetime = m;
        return invite;
    }
    // The mesh acts on a switch by comparing with the stored value, so it must see the old one.
    ConfigStore* config = nullptr;
    static std::string onOff(bool b) { return b ? "on" : "off"; }
    void setTrustedNetworkSharing(bool on) override {
        // Reads the stored flag when the call happens, so "was" shows the value before the handler
        // writes its new one; config must point at a store first, which SetUp does.
        calls.push_back("sharing " + onOff(on) + " was " + onOff(config->get()->trusted_network_sharing_enabled));
    }
    void setTrustedMeshNetwork(bool on) override {
        calls.push_back("mesh " + onOff(on) + " was " + onOff(config->get()->trusted_mesh_network_enabled));
    }
};

struct FakeExchange : ExchangeControl {
    ExchangeHealth h;
    // Fails by default, so turning sharing on gets 502 until a test clears this; bootstraps counts
    // each attempt.
    Status bootstrap = Error{"no route to exchange"};
    int bootstraps = 0;
    ExchangeHealth health() const override { return h; }
    Status bootstrapExchange() override {
        ++bootstraps;
        return bootstrap;
    }
};

struct FakeNode : OperatorControl {
    ConfigStore* config = nullptr;
    RecordingMesh fakeMesh;
    FakeExchange fakeExchange;
    std::string advertised = "198.51.100.2";
    int saves = 0;
    bool saveOk = true;
    std::vector<std::vector<std::string>> allowlists;

    MeshControl& mesh() override { return fakeMesh; }
    const MeshControl& mesh() const override { return fakeMesh; }
    ExchangeControl& exchange() override { return fakeExchange; }
    const ExchangeControl& exchange() const override { return fakeExchange; }
    std::string advertiseAddr() const override { return advertised; }
    std::string clusterId() const override { return "corp-home"; }
    // Counts each save and returns saveOk; tests use the count to prove a refused request saved
    // nothing.
    bool saveConfig() override {
        ++saves;
        return saveOk;
    }
    void addTrustedPeerIP(const std::string& ip) override {
        // Stores a single address as a /32 entry, and the removal below erases exactly that form,
        // so the two calls pair up.
        config->update([&](Config& c) { c.security.trusted_peers.push_back(ip + "/32"); });
    }
    void removeTrustedPeerIP(const std::string& ip) override {
        config->update([&](Config& c) { std::erase(c.security.trusted_peers, ip + "/32"); });
    }
    void applyAllowlist(const std::vector<std::string>& base, const std::vector<std::string>& peers,
                        const std::vector<std::string>& white) override {
        // Keeps only the latest call, as the base, peer and whitelist lists in that order.
        allowlists = {base, peers, white};
    }
};

// Collects what the live feed sends.
struct Socket : net::WsConnection {
    std::vector<std::string> sent;
    std::string addr = "192.0.2.50:1";
    // Keeps a copy of each text frame and reports success, so the feed never drops this client.
    Status sendText(std::shared_ptr<const std::string> m) override {
        sent.push_back(*m);
        return {};
    }
    void close() override {}
    // Always open, so every broadcast reaches this socket.
    bool isOpen() const override { return true; }
    const std::string& remoteAddr() const override { return addr; }
};

class MeshRest : public ::testing::Test {
protected:
    void SetUp() override {
        Config c;
        c.admin_token = kToken;
        c.bind_ip = "192.0.2.1";
        c.web_port = "8443";
        c.mesh_port = "9443";
        // Participation starts on; tests that need it off call participation(false).
        c.trusted_mesh_network_enabled = true;
        c.security.scan_ports = 10;
        c.security.scan_window_s = 60;
        c.mesh.peers = {"203.0.113.9:9000", "203.0.113.10"};
        config_.set(c);
        node_.config = &config_;
        node_.fakeMesh.config = &config_;
        LiveFeedSources src;
        // The lambda reads the snapshot when the feed asks for it, so a test that changes snapshot
        // changes what later broadcasts carry.
        src.peerSnapshotJson = [this] { return node_.fakeMesh.snapshot; };
        feed_.setSources(src);
        // Registered before any handler runs, so every broadcast is recorded from the start.
        feed_.registerClient(socket_);
        ctx_.config = &config_;
        ctx_.clock = &clock_;
        ctx_.feed = &feed_;
        ctx_.node = &node_;
    }

    void participation(bool on) {
        config_.update([&](Config& c) { c.trusted_mesh_network_enabled = on; });
    }

    // Default headers carry the token and an origin that matches the Host header added below;
    // passing headers replaces both, so noToken really has no token.
    net::HttpResponse call(Handler h, std::string method, std::string body = "",
                           net::HeaderList headers = {{"X-Vellgrid-Token", kToken}, {"Origin", "https://node:8443"}}) {
        net::HttpRequest req;
        req.method = std::move(method);
        req.body = std::move(body);
        req.headers = std::move(headers);
        req.headers.emplace_back("Host", "node:8443");
        net::HttpResponse res;
        h(req, res, ctx_);
        return res;
    }

    size_t peerBroadcasts() const {
        size_t n = 0;
        // The bool from starts_with adds 0 or 1, so n counts only messages whose type is peers.
        for (const auto& m : socket_->sent) n += m.starts_with("{\"type\":\"peers\"");
        return n;
    }

    ConfigStore config_;
    ManualClock clock_;
    FakeNode node_;
    LiveFeed feed_;
    std::shared_ptr<Socket> socket_ = std::make_shared<Socket>();
    RestContext ctx_;
};

}  // namespace

// The failures come in a fixed order: token (401), method (405), origin (403), participation (403
// with its own text), and only then the body (400); each call fixes the earlier checks so only one
// can fail.
TEST_F(MeshRest, ChangesCheckTokenMethodOriginParticipationThenBody) {
    struct Row {
        const char* name;
        Handler h;
        bool needsParticipation;
    };
    const Row rows[] = {
        {"penalize", apiTrustPenalize, false}, {"set", apiTrustSet, false},   {"trusted", apiTrusted, true},
        {"join", apiMeshJoin, true},           {"invite", apiMeshInvite, true}, {"revoke", apiMeshRevoke, false},
    };
    // The token is missing and the origin is foreign, yet the answer is 401, which shows the token
    // is checked before the origin.
    const net::HeaderList noToken = {{"Origin", "https://evil.example"}};
    const net::HeaderList evil = {{"X-Vellgrid-Token", kToken}, {"Origin", "https://evil.example"}};
    for (const auto& r : rows) {
        participation(false);
        EXPECT_EQ(call(r.h, "POST", "{", noToken).status, 401) << r.name;
        // A GET with a foreign origin gets 405, not 403, so the method is checked before the
        // origin.
        EXPECT_EQ(call(r.h, "GET", "{", evil).status, 405) << r.name;
        auto forbidden = call(r.h, "POST", "{", evil);
        EXPECT_EQ(forbidden.status, 403) << r.name;
        EXPECT_EQ(forbidden.body, "forbidden\n") << r.name;
        // Participation is off and the body "{" is malformed: rows that need participation answer
        // 403 before the body is parsed, while the others reach the body check and answer 400.
        auto off = call(r.h, "POST", "{");
        if (r.needsParticipation) {
            EXPECT_EQ(off.status, 403) << r.name;
            EXPECT_EQ(off.body, "trusted mesh participation is off\n") << r.name;
        } else {
            EXPECT_EQ(off.status, 400) << r.name;
        }
        participation(true);
        auto bad = call(r.h, "POST", "{");
        EXPECT_EQ(bad.status, 400) << r.name;
        EXPECT_EQ(bad.body, "bad request\n") << r.name;
        // "[1]" is valid JSON but not an object, and it is still refused as a bad request.
        EXPECT_EQ(call(r.h, "POST", "[1]").status, 400) << r.name;
    }
    // None of the refused calls above may reach the mesh or save anything.
    EXPECT_TRUE(node_.fakeMesh.calls.empty());
    EXPECT_EQ(node_.saves, 0);

    EXPECT_EQ(call(apiSecurity, "GET", "", noToken).status, 401);
    // PUT is refused with 405 even though the token and origin are good.
    EXPECT_EQ(call(apiSecurity, "PUT", "{}").status, 405);
    EXPECT_EQ(call(apiSecurity, "POST", "{}", evil).status, 403);
    EXPECT_EQ(call(apiSecurity, "POST", "{\"scan_ports\":").status, 400);
    // A string where a number is expected is refused in the same way as broken JSON.
    EXPECT_EQ(call(apiSecurity, "POST", R"({"scan_ports":"12"})").body, "bad request\n");
    // A GET from a foreign origin still gets 200, so the origin check applies only to changes.
    EXPECT_EQ(call(apiSecurity, "GET", "", evil).status, 200) << "reading needs no origin";
    EXPECT_EQ(call(apiPeers, "GET", "", noToken).status, 401);
    EXPECT_EQ(call(apiTrust, "GET", "", noToken).status, 401);
}

TEST_F(MeshRest, TrustBodiesAndLevels) {
    struct Row {
        Handler h;
        const char* body;
        int status;
        // Rows compare the recorded calls with this one line, or with nothing when it is empty.
        const char* call;  // "" when the mesh must not be asked
    };
    // Accepted levels are the integers 0 to 3; 4, -1, 1.5 and "2" are refused before the mesh is
    // asked, and so are a missing level and an empty or blank peer.
    const Row rows[] = {
        {apiTrustSet, R"({"peer":"203.0.113.9","level":4})", 400, ""},
        {apiTrustSet, R"({"peer":"203.0.113.9","level":-1})", 400, ""},
        {apiTrustSet, R"({"peer":"203.0.113.9","level":1.5})", 400, ""},
        {apiTrustSet, R"({"peer":"203.0.113.9","level":"2"})", 400, ""},
        {apiTrustSet, R"({"peer":"203.0.113.9"})", 400, ""},
        {apiTrustSet, R"({"peer":"","level":1})", 400, ""},
        {apiTrustSet, R"({"peer":"  ","level":1})", 400, ""},
        {apiTrustSet, R"({"peer":"203.0.113.9","level":0})", 200, "level 203.0.113.9 0"},
        {apiTrustSet, R"({"peer":"203.0.113.9:9000","level":3})", 200, "level 203.0.113.9:9000 3"},
        {apiTrustPenalize, R"({"peer":""})", 400, ""},
        {apiTrustPenalize, R"({"peer":7})", 400, ""},
        {apiTrustPenalize, R"({"peer":" 203.0.113.9 "})", 200, "penalize  203.0.113.9 "},
    };
    for (const auto& r : rows) {
        node_.fakeMesh.calls.clear();
        auto res = call(r.h, "POST", r.body);
        EXPECT_EQ(res.status, r.status) << r.body;
        if (r.status == 200) {
            EXPECT_EQ(res.body, "{\"ok\":true}\n") << r.body;
        }
        // An empty call string stands for no mesh call at all.
        EXPECT_EQ(node_.fakeMesh.calls, std::string(r.call).empty() ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{r.call})
            << r.body;
    }
    // The mesh's error text comes back as the 400 body, followed by a newline.
    node_.fakeMesh.levelResult = Error{"mesh not running"};
    auto res = call(apiTrustSet, "POST", R"({"peer":"203.0.113.9","level":1})");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "mesh not running\n");

    // With no trust entries the answer is "[]", not null; the next call shows POST reads the list
    // as well.
    EXPECT_EQ(call(apiTrust, "GET").body, "[]\n");
    // Fields map in order to peer, score, level, total, valid, invalid and last_report in the JSON
    // below.
    node_.fakeMesh.trust = {{"203.0.113.9:9000", 60, "TRUSTED", 3, 2, 1, ""}};
    EXPECT_EQ(call(apiTrust, "POST").body,
              R"([{"peer":"203.0.113.9:9000","score":60,"level":"TRUSTED","total":3,"valid":2,"invalid":1,"last_report":""}])"
              "\n");
}

TEST_F(MeshRest, PeersAreNullWithoutTheMeshServer) {
    EXPECT_EQ(call(apiPeers, "GET").body, "null\n");
    node_.fakeMesh.snapshot = R"([{"address":"203.0.113.9:9000"}])";
    EXPECT_EQ(call(apiPeers, "GET").body, "[{\"address\":\"203.0.113.9:9000\"}]\n");
}

TEST_F(MeshRest, InviteLifetimeTextsAndNoAdminToken) {
    struct Row {
        const char* body;
        int minutes;
    };
    // An empty, blank, null or {} body and a ttl of zero or less all fall back to 30 minutes; 45
    // is kept as given, and 5000 is capped at 1440.
    const Row rows[] = {{"", 30}, {"  ", 30}, {"null", 30}, {"{}", 30}, {R"({"ttl_minutes":0})", 30},
                        {R"({"ttl_minutes":-5})", 30}, {R"({"ttl_minutes":45})", 45}, {R"({"ttl_minutes":5000})", 1440}};
    for (const auto& r : rows) {
        node_.fakeMesh.lifetime.reset();
        auto res = call(apiMeshInvite, "POST", r.body);
        ASSERT_EQ(res.status, 200) << r.body;
        EXPECT_EQ(node_.fakeMesh.lifetime, std::chrono::minutes(r.minutes)) << r.body;
        // No answer may contain the admin token itself.
        EXPECT_EQ(res.body.find(kToken), std::string::npos) << "admin token leaked: " << res.body;
    }
    // A ttl given as a string or a fraction is refused rather than rounded.
    EXPECT_EQ(call(apiMeshInvite, "POST", R"({"ttl_minutes":"60"})").status, 400);
    EXPECT_EQ(call(apiMeshInvite, "POST", R"({"ttl_minutes":1.5})").status, 400);

    auto j = nlohmann::json::parse(call(apiMeshInvite, "POST", "").body);
    // Key order is checked on the raw text below.
    EXPECT_EQ(j["token"], "tok-123");
    // peer is the advertised address joined with mesh_port 9443, and join_url and join_cmd are
    // built from it.
    EXPECT_EQ(j["peer"], "198.51.100.2:9443");
    EXPECT_EQ(j["join_url"], "https://198.51.100.2:9443/mesh/join");
    EXPECT_EQ(j["join_cmd"], "vellgrid -join https://198.51.100.2:9443/mesh/join -t tok-123");
    // The curl line targets this node's bind_ip and web_port and leaves a placeholder where the
    // admin token would go.
    EXPECT_EQ(j["remote_curl"],
              "curl -k -X POST https://192.0.2.1:8443/api/mesh/join -H 'X-Vellgrid-Token: <LOCAL_ADMIN_TOKEN>' "
              "-H 'Content-Type: application/json' -d '{\"peer\":\"198.51.100.2:9443\",\"token\":\"tok-123\"}'");
    const std::string raw = call(apiMeshInvite, "POST", "").body;
    size_t last = 0;
    // The keys must appear in this order in the raw text; a parsed object could not show that.
    for (const char* k : {"\"ok\":true", "\"token\"", "\"expires_at\"", "\"peer\"", "\"join_url\"", "\"join_cmd\"",
                          "\"remote_curl\""}) {
        size_t at = raw.find(k);
        ASSERT_NE(at, std::string::npos) << k;
        // at + 1 > last means at >= last, so each key must start no earlier than the one before
        // it; the first comparison, against 0, always holds.
        EXPECT_GT(at + 1, last) << k;
        last = at;
    }

    // When issuing fails, the answer is a fixed 500 text and the store's error is not shown.
    node_.fakeMesh.invite = Error{"token store unwritable"};
    auto fail = call(apiMeshInvite, "POST", "");
    EXPECT_EQ(fail.status, 500);
    EXPECT_EQ(fail.body, "failed to issue join token\n");
}

TEST_F(MeshRest, JoinNeedsTheRunningMeshAndAnnouncesTheAdvertisedAddress) {
    const std::string body = R"({"peer":"203.0.113.20:9000","token":"jt-1"})";
    // An empty token is refused before the running check, since a running mesh has not been set up
    // yet.
    EXPECT_EQ(call(apiMeshJoin, "POST", R"({"peer":"203.0.113.20:9000","token":""})").status, 400);
    auto notRunning = call(apiMeshJoin, "POST", body);
    EXPECT_EQ(notRunning.status, 400);
    EXPECT_EQ(notRunning.body, "mesh not running\n");

    node_.fakeMesh.isRunning = true;
    // Once the mesh is running, the join error text comes back as the 400 body and no peer
    // broadcast goes out.
    node_.fakeMesh.joinResult = Error{"join refused: token expired"};
    auto refused = call(apiMeshJoin, "POST", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "join refused: token expired\n");
    EXPECT_EQ(peerBroadcasts(), 0u);

    node_.fakeMesh.joinResult = {};
    node_.fakeMesh.calls.clear();
    EXPECT_EQ(call(apiMeshJoin, "POST", body).body, "{\"ok\":true}\n");
    // On success the mesh gets join with this node's own address (advertised:9443) and then
    // addPeer, and exactly one peer broadcast follows.
    EXPECT_EQ(node_.fakeMesh.calls,
              (std::vector<std::string>{"join 203.0.113.20:9000 jt-1 198.51.100.2:9443", "add 203.0.113.20:9000"}));
    EXPECT_EQ(peerBroadcasts(), 1u);

    // An IPv6 address is bracketed before the port is added, so the other side can still split
    // host from port.
    node_.advertised = "2001:db8::2";  // still splits into host and port on the other side
    node_.fakeMesh.calls.clear();
    call(apiMeshJoin, "POST", body);
    EXPECT_EQ(node_.fakeMesh.calls.at(0), "join 203.0.113.20:9000 jt-1 [2001:db8::2]:9443");
}

TEST_F(MeshRest, RevokeRemovesThePeerWithOrWithoutTheMesh) {
    node_.fakeMesh.isRunning = true;
    EXPECT_EQ(call(apiMeshRevoke, "POST", R"({"peer":"203.0.113.9:9000"})").body, "{\"ok\":true}\n");
    // With the mesh running, the handler first stops serving the peer, then removes it, then
    // broadcasts.
    EXPECT_EQ(node_.fakeMesh.calls, (std::vector<std::string>{"unserve 203.0.113.9:9000", "remove 203.0.113.9:9000"}));
    EXPECT_EQ(peerBroadcasts(), 1u);

    // No mesh to remove it: the configured list loses it here and is saved.
    node_.fakeMesh.isRunning = false;
    node_.fakeMesh.removesPeer = false;
    node_.fakeMesh.calls.clear();
    // With the mesh stopped, removeFromServer is skipped; removePeer returns false, so the
    // configured list loses the matching bare entry, is saved once, and a broadcast still goes
    // out.
    EXPECT_EQ(call(apiMeshRevoke, "POST", R"({"peer":"203.0.113.10:9000"})").status, 200);
    EXPECT_EQ(node_.fakeMesh.calls, (std::vector<std::string>{"remove 203.0.113.10:9000"}));
    EXPECT_EQ(config_.get()->mesh.peers, (std::vector<std::string>{"203.0.113.9:9000"}));
    EXPECT_EQ(node_.saves, 1);
    EXPECT_EQ(peerBroadcasts(), 2u);
}

TEST_F(MeshRest, AFailedSaveIsAnswered500AndAJoinSaysItsTokenIsSpent) {
    participation(true);
    node_.fakeMesh.isRunning = true;
    // Every mesh write here fails to save; revoke and trust level report that as 500.
    node_.fakeMesh.addResult = Error{kSaveFailed};
    node_.fakeMesh.levelResult = Error{kSaveFailed};
    node_.fakeMesh.revokeResult = Error{kSaveFailed};
    struct Row {
        const char* name;
        Handler h;
        const char* body;
        const char* answer;
    };
    const Row rows[] = {
        {"revoke", apiMeshRevoke, R"({"peer":"203.0.113.9:9000"})", "failed to save settings\n"},
        {"trust level", apiTrustSet, R"({"peer":"203.0.113.9:9000","level":2})", "failed to save settings\n"},
        {"join", apiMeshJoin, R"({"peer":"203.0.113.9:9000","token":"t"})", "joined; peer list not saved\n"},
    };
    for (const auto& r : rows) {
        auto answer = call(r.h, "POST", r.body);
        EXPECT_EQ(answer.status, 500) << r.name;
        EXPECT_EQ(answer.body, r.answer) << r.name;
    }

    auto lifted = call(apiMeshUnrevoke, "POST", R"({"peer":"203.0.113.9:9000"})");
    // Unrevoking a peer that is not revoked gets 404 from the default unrevokeResult.
    EXPECT_EQ(lifted.status, 404);
    EXPECT_EQ(lifted.body, "peer not revoked\n");
    node_.fakeMesh.unrevokeResult = {};
    EXPECT_EQ(call(apiMeshUnrevoke, "POST", R"({"peer":"203.0.113.9:9000"})").body, "{\"ok\":true}\n");
    // An empty peer is refused before the mesh is asked.
    EXPECT_EQ(call(apiMeshUnrevoke, "POST", R"({"peer":""})").status, 400);
}

TEST_F(MeshRest, TrustedAddsAndRemovesAddressesOnly) {
    auto added = call(apiTrusted, "POST", R"({"action":"add","ip":" \"::ffff:198.51.100.7\" "})");
    EXPECT_EQ(added.body, "{\"ok\":true,\"trusted_peers\":[\"198.51.100.7/32\"]}\n");
    EXPECT_EQ(node_.saves, 1);
    EXPECT_EQ(call(apiTrusted, "POST", R"({"action":"remove","ip":"198.51.100.7"})").body,
              "{\"ok\":true,\"trusted_peers\":[]}\n");
    // An empty address, a non-address, a CIDR, an unknown action or a missing action each get 400
    // and cause no save.
    for (const char* bad : {R"({"action":"add","ip":""})", R"({"action":"add","ip":"not-an-ip"})",
                            R"({"action":"add","ip":"198.51.100.0/24"})", R"({"action":"drop","ip":"198.51.100.7"})",
                            R"({"ip":"198.51.100.7"})"})
        EXPECT_EQ(call(apiTrusted, "POST", bad).status, 400) << bad;
    // Only the add and the remove above saved.
    EXPECT_EQ(node_.saves, 2);
    EXPECT_TRUE(config_.get()->security.trusted_peers.empty());
}

TEST_F(MeshRest, SecurityReadsAndWritesThroughTheNode) {
    node_.fakeExchange.h.connected = true;
    // knownClustersJson is text that ends up as a parsed array in the answer, not as a string.
    node_.fakeExchange.h.knownClustersJson = R"([{"cluster_id":"corp-x"}])";
    auto got = nlohmann::json::parse(call(apiSecurity, "GET").body);
    EXPECT_EQ(got["exchange_connected"], true);
    // The cluster id comes from the node, not from the exchange health.
    EXPECT_EQ(got["exchange_cluster_id"], "corp-home");
    EXPECT_EQ(got["exchange_known_clusters"][0]["cluster_id"], "corp-x");

    // allowlist_base false and whitelist null become empty lists, and the read-only
    // exchange_connected key in the body is ignored.
    const std::string post = R"({"scan_ports":2,"scan_window_s":600,"allowlist_base":false,"trusted_peers":["198.51.100.7"],
        "whitelist":null,"exchange_trusted_clusters":[],"trusted_mesh_networks":[{"cluster_id":"corp-b","trust_level":2}],
        "trusted_network_sharing_enabled":false,"trusted_mesh_network_enabled":false,"exchange_connected":false})";
    auto res = call(apiSecurity, "POST", post);
    ASSERT_EQ(res.status, 200) << res.body;
    auto s = nlohmann::json::parse(res.body);
    EXPECT_EQ(s["scan_ports"], 2);
    EXPECT_EQ(s["trusted_peers"], nlohmann::json({"198.51.100.7/32"}));
    EXPECT_EQ(s["trusted_mesh_network_enabled"], false);
    EXPECT_EQ(s["exchange_connected"], true) << "read-only keys are not taken from the request";
    EXPECT_FALSE(config_.get()->trusted_mesh_network_enabled);
    // The allowlist is applied as base, peers and whitelist, with the peer list already in /32
    // form.
    EXPECT_EQ(node_.allowlists, (std::vector<std::vector<std::string>>{{}, {"198.51.100.7/32"}, {}}));
    // Both switches are sent before the config is written: sharing sees its stored off, and mesh
    // still sees on.
    EXPECT_EQ(node_.fakeMesh.calls, (std::vector<std::string>{"sharing off was off", "mesh off was on"}));
    EXPECT_EQ(node_.saves, 1);

    // Switching participation back on from the console is refused.
    auto on = call(apiSecurity, "POST", R"({"scan_ports":10,"scan_window_s":60,"trusted_mesh_network_enabled":true})");
    // 409 means that turning participation back on is refused even with a valid body.
    EXPECT_EQ(on.status, 409);

    // Sharing without exchange credentials: the bootstrap fails, the new values stay unsaved.
    auto share = call(apiSecurity, "POST", R"({"scan_ports":77,"scan_window_s":60,"trusted_network_sharing_enabled":true})");
    // The error from a failed bootstrap is added to the 502 text.
    EXPECT_EQ(share.status, 502);
    EXPECT_EQ(share.body, "corvane bootstrap failed: no route to exchange\n");
    EXPECT_EQ(node_.fakeExchange.bootstraps, 1);
    // scan_ports 77 is already in the live config, but sharing stays off and nothing is saved, so
    // the save count stays at 1.
    EXPECT_EQ(config_.get()->security.scan_ports, 77);
    EXPECT_FALSE(config_.get()->trusted_network_sharing_enabled);
    EXPECT_EQ(node_.saves, 1);

    // With bootstrap succeeding, sharing is stored, returned as true, and the mesh hears the
    // switch before the write.
    node_.fakeExchange.bootstrap = {};
    node_.fakeMesh.calls.clear();
    auto shared = call(apiSecurity, "POST", R"({"scan_ports":77,"scan_window_s":60,"trusted_network_sharing_enabled":true})");
    EXPECT_EQ(shared.status, 200);
    EXPECT_TRUE(config_.get()->trusted_network_sharing_enabled);
    EXPECT_EQ(nlohmann::json::parse(shared.body)["trusted_network_sharing_enabled"], true);
    EXPECT_EQ(node_.fakeMesh.calls.at(0), "sharing on was off");
}
