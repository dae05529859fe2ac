#include "mesh/join_tokens.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace vg {

JoinTokenStore::JoinTokenStore(const std::string& dir, const Clock* clock)
    : tokensPath_(dir.empty() ? "join_tokens.json" : joinPath(dir, "join_tokens.json")),
      latestPath_(dir.empty() ? "join.token" : joinPath(dir, "join.token")),
      clock_(clock ? clock : &systemClock_) {}

Result<std::vector<JoinToken>> JoinTokenStore::loadJoinTokens() const {
    auto text = readFile(tokensPath_);
    if (!text) {
        if (::access(tokensPath_.c_str(), F_OK) != 0 && errno == ENOENT) return std::vector<JoinToken>{};
        return text.error();
    }
    auto j = parseJson(*text);
    if (!j) return j.error();
    std::vector<JoinToken> out;
    if (j->is_null()) return out;
    if (!j->is_array()) return Error{"json: cannot unmarshal into []joinToken: not an array"};
    for (const auto& e : *j) {
        if (!e.is_object()) return Error{"json: cannot unmarshal non-object into joinToken"};
        JoinToken t;
        std::string expires;
        Status st;
        if (!(st = getString(e, "joinToken", "token", t.token))) return st.error();
        if (!(st = getString(e, "joinToken", "expires_at", expires))) return st.error();
        if (!(st = getBool(e, "joinToken", "used", t.used))) return st.error();
        if (!expires.empty()) {
            auto when = parseRFC3339(expires);
            if (!when) return when.error();
            t.expires_at = *when;
        }
        out.push_back(std::move(t));
    }
    return out;
}

Status JoinTokenStore::saveJoinTokens(const std::vector<JoinToken>& list) const {
    JsonWriter w(2);
    w.beginArray();
    for (const auto& t : list) {
        w.beginObject()
            .field("token", t.token)
            .field("expires_at", formatRFC3339NanoLocal(t.expires_at))
            .field("used", t.used)
            .endObject();
    }
    w.endArray();
    return writeFileAtomic(tokensPath_, w.str(), ".join_tokens-");
}

Status JoinTokenStore::addJoinToken(const std::string& token, TimePoint expiry) {
    std::lock_guard lk(joinTokenMu);
    auto list = loadJoinTokens();
    if (!list) return list.error();
    list->push_back({token, expiry, false});
    return saveJoinTokens(*list);
}

bool JoinTokenStore::validateAndUseJoinToken(const std::string& token) {
    std::lock_guard lk(joinTokenMu);
    auto list = loadJoinTokens();
    if (!list) return false;
    const TimePoint now = clock_->now();
    for (auto& t : *list) {
        if (t.token != token || t.used || t.expires_at < now) continue;
        t.used = true;
        (void)saveJoinTokens(*list);
        return true;
    }
    return false;
}

Result<IssuedToken> JoinTokenStore::issueJoinToken(std::chrono::nanoseconds ttl) {
    auto raw = randomBytes(24);
    if (!raw) return raw.error();
    std::string token = hexEncode(*raw);
    if (ttl <= std::chrono::nanoseconds::zero()) ttl = std::chrono::minutes(30);
    if (ttl > std::chrono::hours(24)) ttl = std::chrono::hours(24);
    TimePoint expiry = clock_->now() + std::chrono::duration_cast<TimePoint::duration>(ttl);
    if (auto st = addJoinToken(token, expiry); !st) return st.error();
    if (auto st = writeFileAtomic(latestPath_, token, ".join.token-"); !st) return st.error();
    return IssuedToken{token, expiry};
}

void generateJoinToken(JoinTokenStore& store) {
    auto t = store.issueJoinToken(std::chrono::minutes(30));
    if (!t) fatalf("[MESH] Failed to generate join token: {}", t.message());
    logf("[MESH] Join token generated (expires {}); read it from the protected join-token file",
         formatRFC3339Local(t->expiresAt));
}

}  // namespace vg
