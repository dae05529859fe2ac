/*
 * Checks the pure reply functions of the line-based dialogues. Each function takes one client
 * line, or a raw request string in the last test, and returns the reply lines. It also returns
 * flags that tell the caller to end the connection or to switch into message-data mode. The tests
 * pin command matching that ignores case, surrounding spaces and arguments, and the fallback reply
 * each protocol gives to unknown or empty input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "traps/dialogues.hpp"
#include "traps/wire_formats.hpp"

namespace vg {
namespace {

using Lines = std::vector<std::string>;

// Each case pairs one raw line with its exact reply lines and end flag. Only the quit line sets
// end, and both an empty line and an unlisted command such as RETR fall back to 502.
TEST(FTPReplies, CommandsAnyCaseAnyArguments) {
    struct Case {
        std::string line;
        Lines reply;
        bool end;
    } cases[] = {
        {"user anonymous", {"331 Password required"}, false},
        {"  pass hunter2  ", {"230 Login successful"}, false},
        {"PWD", {"257 \"/\" is current directory"}, false},
        {"type I", {"200 Type set"}, false},
        {"SYST", {"215 UNIX Type: L8"}, false},
        {"pasv", {"227 Entering Passive Mode (127,0,0,1,195,80)"}, false},
        {"FEAT", {"211-Features", " SIZE", " UTF8", "211 End"}, false},
        {"LIST -la", {"150 Opening ASCII mode data connection", "226 Transfer complete"}, false},
        {"quit now", {"221 Goodbye"}, true},
        {"RETR /etc/passwd", {"502 Command not implemented"}, false},
        {"", {"502 Command not implemented"}, false},
    };
    for (const auto& c : cases) {
        const auto r = ftpReply(c.line);
        EXPECT_EQ(r.lines, c.reply) << c.line;
        EXPECT_EQ(r.end, c.end) << c.line;
    }
}

TEST(SMTPReplies, CommandsAndData) {
    const auto ehlo = smtpReply("ehlo scanner.example");
    EXPECT_EQ(ehlo.lines, (Lines{"250-" + std::string(kMailHostName), "250-PIPELINING", "250-SIZE 10240000",
                                 "250-8BITMIME", "250 HELP"}));
    // HELO gets the same five-line greeting as EHLO, so only the line count is checked here.
    EXPECT_EQ(smtpReply("HELO x").lines.size(), 5u);
    EXPECT_EQ(smtpReply("MAIL FROM:<a@b>").lines, Lines{"250 2.1.0 Ok"});
    EXPECT_EQ(smtpReply("rcpt to:<c@d>").lines, Lines{"250 2.1.5 Ok"});
    const auto data = smtpReply("DATA");
    EXPECT_EQ(data.lines, Lines{"354 End data with <CR><LF>.<CR><LF>"});
    EXPECT_TRUE(data.startData);
    // Empty input and unknown verbs such as VRFY are accepted with a bare 250 Ok instead of an
    // error code.
    EXPECT_EQ(smtpReply("").lines, Lines{"250 Ok"});
    EXPECT_EQ(smtpReply("VRFY root").lines, Lines{"250 Ok"});
    const auto quit = smtpReply("QUIT");
    EXPECT_EQ(quit.lines, Lines{"221 2.0.0 Bye"});
    EXPECT_TRUE(quit.end);
}

TEST(IMAPReplies, TaggedCommands) {
    EXPECT_EQ(imapReply("a1 capability").lines,
              (Lines{"* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN", "a1 OK CAPABILITY completed"}));
    EXPECT_EQ(imapReply("x LOGIN u p").lines, Lines{"x OK LOGIN completed"});
    EXPECT_EQ(imapReply("7 noop").lines, Lines{"7 OK NOOP completed"});
    EXPECT_EQ(imapReply("z SELECT inbox").lines, Lines{"z BAD unknown command"});
    const auto out = imapReply("q logout");
    EXPECT_EQ(out.lines, (Lines{"* BYE Logging out", "q OK LOGOUT completed"}));
    EXPECT_TRUE(out.end);
    // A line with only one word has no tag to answer with, so nothing is sent and the dialogue is
    // not ended.
    EXPECT_TRUE(imapReply("capability").lines.empty());
    EXPECT_TRUE(imapReply("").lines.empty());
    EXPECT_FALSE(imapReply("capability").end);
}

TEST(POP3Replies, Commands) {
    EXPECT_EQ(pop3Reply("user a").lines, Lines{"+OK"});
    EXPECT_EQ(pop3Reply("PASS b").lines, Lines{"+OK"});
    EXPECT_EQ(pop3Reply("stat").lines, Lines{"+OK 0 0"});
    EXPECT_EQ(pop3Reply("LIST").lines, (Lines{"+OK", "."}));
    EXPECT_EQ(pop3Reply("RETR 1").lines, Lines{"-ERR"});
    EXPECT_TRUE(pop3Reply("quit").end);
    EXPECT_EQ(pop3Reply("quit").lines, Lines{"+OK Bye"});
}

TEST(RedisReplies, PingAnywhereInAnyCase) {
    EXPECT_EQ(redisReply("*1\r\n$4\r\nping\r\n"), "+PONG\r\n");
    EXPECT_EQ(redisReply("PING\r\n"), "+PONG\r\n");
    // A request with a different command gets the error reply; only a ping found anywhere in the
    // bytes, in any case, gets +PONG.
    EXPECT_EQ(redisReply("*2\r\n$4\r\nAUTH\r\n$3\r\nabc\r\n"), "-ERR unknown command\r\n");
    EXPECT_EQ(redisReply(""), "-ERR unknown command\r\n");
}

}  // namespace
}  // namespace vg
