/*
 * Picks the canned reply lines a trap service sends for one line of client input, chosen by its
 * command word. There is one function each for the file-transfer, POP3, SMTP, IMAP and Redis
 * traps. Each match returns at once, and an unmatched command falls back to one generic answer.
 * Only the goodbye commands set DialogueReply's second field.
 */
#include "traps/dialogues.hpp"

#include "traps/line_buffer.hpp"
#include "traps/wire_formats.hpp"
#include "util/text.hpp"

namespace vg {

DialogueReply ftpReply(std::string_view line) {
    const std::string cmd = commandWord(trimSpace(line));
    if (cmd == "PWD") return {{"257 \"/\" is current directory"}};
    if (cmd == "TYPE") return {{"200 Type set"}};
    if (cmd == "USER") return {{"331 Password required"}};
    if (cmd == "PASS") return {{"230 Login successful"}};
    if (cmd == "SYST") return {{"215 UNIX Type: L8"}};
    if (cmd == "PASV") return {{"227 Entering Passive Mode (127,0,0,1,195,80)"}};
    if (cmd == "FEAT") return {{"211-Features", " SIZE", " UTF8", "211 End"}};
    // LIST returns both the opening and the completion line in one reply, with no listing between
    // them.
    if (cmd == "LIST") return {{"150 Opening ASCII mode data connection", "226 Transfer complete"}};
    if (cmd == "QUIT") return {{"221 Goodbye"}, true};
    return {{"502 Command not implemented"}};
}

DialogueReply pop3Reply(std::string_view line) {
    const std::string cmd = commandWord(line);
    if (cmd == "USER" || cmd == "PASS") return {{"+OK"}};
    if (cmd == "STAT") return {{"+OK 0 0"}};
    if (cmd == "LIST") return {{"+OK", "."}};
    if (cmd == "QUIT") return {{"+OK Bye"}, true};
    return {{"-ERR"}};
}

DialogueReply smtpReply(std::string_view line) {
    const std::string cmd = commandWord(line);
    if (cmd == "EHLO" || cmd == "HELO") {
        return {{"250-" + std::string(kMailHostName), "250-PIPELINING", "250-SIZE 10240000", "250-8BITMIME",
                 "250 HELP"}};
    }
    if (cmd == "MAIL") return {{"250 2.1.0 Ok"}};
    if (cmd == "RCPT") return {{"250 2.1.5 Ok"}};
    // DATA is the only reply that sets the third field.
    if (cmd == "DATA") return {{"354 End data with <CR><LF>.<CR><LF>"}, false, true};
    if (cmd == "QUIT") return {{"221 2.0.0 Bye"}, true};
    // Any other command, unknown ones included, is accepted with 250 Ok.
    return {{"250 Ok"}};
}

DialogueReply imapReply(std::string_view line) {
    const auto words = lineWords(line);
    // IMAP lines begin with a client tag, so a line of fewer than two words, e.g. "a1" alone, gets
    // a default-constructed reply.
    if (words.size() < 2) return {};
    const std::string tag(words[0]);
    // Only the command word is upper-cased, so "a1 login" matches LOGIN while the tag is echoed
    // exactly as sent.
    const std::string cmd = toUpper(words[1]);
    if (cmd == "CAPABILITY") return {{"* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN", tag + " OK CAPABILITY completed"}};
    if (cmd == "LOGIN") return {{tag + " OK LOGIN completed"}};
    if (cmd == "NOOP") return {{tag + " OK NOOP completed"}};
    if (cmd == "LOGOUT") return {{"* BYE Logging out", tag + " OK LOGOUT completed"}, true};
    return {{tag + " BAD unknown command"}};
}

std::string_view redisReply(std::string_view request) {
    // The whole request is upper-cased and searched, so "ping" anywhere in it gets kRedisPong and
    // anything else gets kRedisUnknown; the returned view is one of those constants, never the
    // upper-cased temporary.
    return toUpper(request).find("PING") != std::string::npos ? kRedisPong : kRedisUnknown;
}

}  // namespace vg
