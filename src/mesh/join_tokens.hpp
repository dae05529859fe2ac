// One-time join tokens: join_tokens.json (every token ever issued, used and expired ones
// kept) and join.token (the latest token alone), both private to the owner. Nothing is held
// in memory: each operation reads the file and rewrites it whole while holding an flock on
// join_tokens.lock beside it, so the running node and a -token run beside it never lose each
// other's changes, and two joins racing for one token cannot both succeed. The lock file is
// never replaced (a lock on join_tokens.json itself would be lost at each rename).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

struct JoinToken {
    std::string token;       // 48 lowercase hex digits
    TimePoint expires_at{};  // written in RFC 3339 with the local offset, up to 9 fraction digits
    bool used = false;
};

struct IssuedToken {
    std::string token;
    TimePoint expiresAt;
};

class JoinTokenStore {
public:
    // dir: the state directory ("" for the working directory).
    explicit JoinTokenStore(const std::string& dir = "", const Clock* clock = nullptr);

    // A ttl of 0 or less means 30 minutes; more than 24 hours is cut to 24 hours.
    Result<IssuedToken> issueJoinToken(std::chrono::nanoseconds ttl);
    Status addJoinToken(const std::string& token, TimePoint expiry);
    // True at most once per token, and still at the very instant of its expiry. False when the
    // file cannot be read, parsed or locked, or when marking the token used cannot be saved.
    bool validateAndUseJoinToken(const std::string& token);

    Result<std::vector<JoinToken>> loadJoinTokens() const;  // a missing file is an empty list
    Status saveJoinTokens(const std::vector<JoinToken>& list) const;

    const std::string& tokensPath() const { return tokensPath_; }
    const std::string& latestPath() const { return latestPath_; }
    const std::string& lockPath() const { return lockPath_; }

private:
    std::string tokensPath_, latestPath_, lockPath_;
    const Clock* clock_;
    SystemClock systemClock_;
    std::mutex joinTokenMu;
};

// The -token mode: a 30-minute token; logs where to read it (never the token itself). A
// failure ends the process with status 1.
void generateJoinToken(JoinTokenStore& store);

}  // namespace vg
