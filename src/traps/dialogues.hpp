// What the text-protocol decoys answer to one client line. Pure: the coroutines in emulators
// read the lines and send these replies; keeping the tables here lets them be checked without
// sockets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vg {

struct DialogueReply {
    std::vector<std::string> lines;  // each sent with writeLine
    bool end = false;                // the dialogue is over after these lines
    bool startData = false;          // SMTP: read a message body up to "." next
};

// FTP and POP3 match the first word of the line; every password is accepted.
DialogueReply ftpReply(std::string_view line);
DialogueReply pop3Reply(std::string_view line);
// SMTP: unknown commands and the empty line get "250 Ok".
DialogueReply smtpReply(std::string_view line);
inline constexpr std::string_view kSMTPQueued = "250 2.0.0 Ok: queued";
// IMAP: "<tag> <command> ..."; a line of fewer than two words gets no reply at all.
DialogueReply imapReply(std::string_view line);
// Redis answers PONG to anything that mentions PING, in any case and any framing.
std::string_view redisReply(std::string_view request);

}  // namespace vg
