/*
 * Stores one-time join tokens as a JSON list on disk. Each mutating call takes the in-process
 * mutex and then an flock on a separate lock file, reads the whole list, changes it and rewrites
 * it atomically. Tokens are compared as SHA-256 digests in constant time. issueJoinToken creates a
 * random token, bounds its lifetime, appends it to the list and then writes it alone to the
 * latest-token file.
 */
#include "mesh/join_tokens.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/log.hpp"
#include "core/sys_error.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace vg {

namespace {

// An exclusive flock held for one read-change-write of the token file. Each holder opens the
// lock file afresh, so holders in one process exclude each other as holders in two do.
class TokenFileLock {
public:
    static Result<TokenFileLock> acquire(const std::string& path) {
        // Creates the lock file with owner-only permissions on first use. The file's contents are
        // never read or written.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return Error{pathError("open", path, errno)};
        // An flock interrupted by a signal is retried. Any other failure closes the descriptor
        // before returning, so nothing leaks.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Error{pathError("flock", path, err)};
        }
        return TokenFileLock(fd);
    }
    // The source is left holding -1, so only one destructor closes the descriptor and releases the
    // lock.
    TokenFileLock(TokenFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TokenFileLock& operator=(TokenFileLock&&) = delete;
    ~TokenFileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    explicit TokenFileLock(int fd) : fd_(fd) {}
    int fd_;
};

// Compared as digests so the time taken tells nothing about how much of a guess was right.
bool sameToken(const std::string& a, const std::string& b) {
    // Hashing gives both sides the same 32-byte length, so the comparison never depends on the
    // lengths of the stored or offered tokens.
    const auto da = sha256(a), db = sha256(b);
    return constantTimeEquals(std::string_view(reinterpret_cast<const char*>(da.data()), da.size()),
                              std::string_view(reinterpret_cast<const char*>(db.data()), db.size()));
}

}  // namespace

// An empty dir gives bare file names, resolved against the working directory.
JoinTokenStore::JoinTokenStore(const std::string& dir, const Clock* clock)
    : tokensPath_(dir.empty() ? "join_tokens.json" : joinPath(dir, "join_tokens.json")),
      latestPath_(dir.empty() ? "join.token" : joinPath(dir, "join.token")),
      lockPath_(dir.empty() ? "join_tokens.lock" : joinPath(dir, "join_tokens.lock")),
      clock_(clock ? clock : &systemClock_) {}

Result<std::vector<JoinToken>> JoinTokenStore::loadJoinTokens() const {
    auto text = readFile(tokensPath_);
    if (!text) {
        // Only a missing file is treated as an empty list; any other read error is returned.
        if (::access(tokensPath_.c_str(), F_OK) != 0 && errno == ENOENT) return std::vector<JoinToken>{};
        return text.error();
    }
    auto j = parseJson(*text);
    if (!j) return j.error();
    std::vector<JoinToken> out;
    if (j->is_null()) return out;
    // A single malformed entry, or a field that getString or getBool rejects, fails the whole
    // load.
    if (!j->is_array()) return Error{"json: cannot unmarshal into []joinToken: not an array"};
    for (const auto& e : *j) {
        if (!e.is_object()) return Error{"json: cannot unmarshal non-object into joinToken"};
        JoinToken t;
        std::string expires;
        Status st;
        if (!(st = getString(e, "joinToken", "token", t.token))) return st.error();
        if (!(st = getString(e, "joinToken", "expires_at", expires))) return st.error();
        if (!(st = getBool(e, "joinToken", "used", t.used))) return st.error();
        // An empty expires_at leaves the default time point, which lies before any current clock
        // reading, so such a token never validates.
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
    // Both mutating methods take the mutex first and the file lock second. This fixed order
    // serialises threads in this process and other processes alike.
    std::lock_guard lk(joinTokenMu);
    auto fileLock = TokenFileLock::acquire(lockPath_);
    if (!fileLock) return fileLock.error();
    auto list = loadJoinTokens();
    if (!list) return list.error();
    list->push_back({token, expiry, false});
    return saveJoinTokens(*list);
}

bool JoinTokenStore::validateAndUseJoinToken(const std::string& token) {
    std::lock_guard lk(joinTokenMu);
    auto fileLock = TokenFileLock::acquire(lockPath_);
    if (!fileLock) {
        logf("[MESH] Join token check failed: {}", fileLock.message());
        return false;
    }
    auto list = loadJoinTokens();
    if (!list) return false;
    const TimePoint now = clock_->now();
    for (auto& t : *list) {
        // A token whose expiry equals now is still accepted. If the list holds the same token
        // twice, the first unused and unexpired entry is consumed.
        if (!sameToken(t.token, token) || t.used || t.expires_at < now) continue;
        t.used = true;
        // A token whose use was not recorded could be redeemed again: refuse the join instead.
        if (Status st = saveJoinTokens(*list); !st) {
            logf("[MESH] Join token not redeemed: {}", st.message());
            return false;
        }
        return true;
    }
    return false;
}

Result<IssuedToken> JoinTokenStore::issueJoinToken(std::chrono::nanoseconds ttl) {
    // 24 random bytes become 48 hex digits.
    auto raw = randomBytes(24);
    if (!raw) return raw.error();
    std::string token = hexEncode(*raw);
    // For example, a ttl of 0 becomes 30 minutes and a ttl of 48 hours becomes 24 hours.
    if (ttl <= std::chrono::nanoseconds::zero()) ttl = std::chrono::minutes(30);
    if (ttl > std::chrono::hours(24)) ttl = std::chrono::hours(24);
    TimePoint expiry = clock_->now() + std::chrono::duration_cast<TimePoint::duration>(ttl);
    if (auto st = addJoinToken(token, expiry); !st) return st.error();
    // If this write fails, the token is already in the list and stays redeemable, but the caller
    // only receives the error.
    if (auto st = writeFileAtomic(latestPath_, token, ".join.token-"); !st) return st.error();
    return IssuedToken{token, expiry};
}

void generateJoinToken(JoinTokenStore& store) {
    // Only the expiry is logged; the token is read from latestPath.
    auto t = store.issueJoinToken(std::chrono::minutes(30));
    if (!t) fatalf("[MESH] Failed to generate join token: {}", t.message());
    logf("[MESH] Join token generated (expires {}); read it from the protected join-token file",
         formatRFC3339Local(t->expiresAt));
}

}  // namespace vg
