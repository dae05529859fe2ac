/*
 * Plays each decoy protocol on one trap connection, with handleTCPTrap choosing the emulator by
 * port through emulatorForPort and awaiting it to completion. The line protocols read through a
 * LineReader and answer with replies from the dialogue functions, each reply joined into one
 * write. The binary and one-shot decoys read once with readOnce and send a fixed or built answer.
 * A set trap banner replaces the default greeting or answer. Each handler stops at the first
 * failed read, does not check write results, and leaves closing the connection to the caller.
 */
#include "traps/emulators.hpp"

#include <array>

#include "traps/dialogues.hpp"
#include "traps/trap_logic.hpp"
#include "traps/wire_formats.hpp"

namespace vg {

// Bytes built for a write are bound to a name before the co_await: g++ 12 mishandles
// temporaries with destructors inside a co_await operand.

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Caps on commands answered per connection: once a handler has answered this many it returns even
// if the client keeps talking, and only a failed read or an end reply stops it earlier.
constexpr int kFTPMaxLines = 20;
constexpr int kPOP3MaxLines = 20;
constexpr int kSMTPMaxLines = 30;
constexpr int kIMAPMaxLines = 30;

// Turns a relative duration into the absolute steady-clock deadline TrapConn expects;
// after(seconds(3)) is now plus three seconds.
TrapConn::Deadline after(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// Concatenates the reply lines, each ending in CR LF exactly once, so a whole reply goes out in a
// single write; an empty vector yields an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += lineBytes(l);
    return out;
}

// Reads once, at most max bytes, within d; the bytes are returned but seldom looked at.
awaitable<std::string> readOnce(TrapConn& conn, size_t max, std::chrono::steady_clock::duration d) {
    conn.setReadDeadline(after(d));
    // The buffer is sized to max up front and trimmed to the n bytes read; on error or timeout
    // readSome reports 0 bytes, so an empty string comes back and callers carry on with it.
    std::string buf(max, '\0');
    auto [ec, n] = co_await conn.readSome(asio::buffer(buf));
    buf.resize(n);
    co_return buf;
}

// FTP and POP3 share their shape: greeting, then at most maxLines answered commands.
template <class ReplyFn>
awaitable<void> lineDialogue(TrapConn& conn, std::string_view greeting, int maxLines, ReplyFn reply) {
    co_await conn.write(greeting);
    // The reader is created after the greeting and lives across the loop, so bytes buffered beyond
    // one line stay available to the next readLine.
    LineReader reader(conn);
    // Each iteration consumes one line and sends one reply, so a client sending 25 FTP commands
    // gets 20 answers and then the handler returns.
    for (int answered = 0; answered < maxLines; ++answered) {
        auto r = co_await reader.readLine();
        // A failed read (eof with nothing left, timeout, interrupt or overlong line) ends the
        // dialogue without a reply.
        if (!r.ok()) co_return;
        const DialogueReply rep = reply(r.line);
        const std::string out = joinLines(rep.lines);
        co_await conn.write(out);
        if (rep.end) co_return;
    }
}

// The returned view points into trap.banner when that is set, so it is valid only while trap
// lives; the handlers hold trap by reference for their whole run.
std::string_view bannerOr(const TrapState& trap, std::string_view fallback) {
    return trap.banner.empty() ? fallback : std::string_view(trap.banner);
}

}  // namespace

// tarpitDelay decides the length; a zero or negative delay makes sleepFor return at once.
awaitable<void> sleepTarpit(const TrapState& trap, TrapConn& conn) { co_await conn.sleepFor(tarpitDelay(trap)); }

awaitable<void> handleGeneric(const TrapState& trap, TrapConn& conn) {
    // Without a banner the generic decoy sends nothing and only holds the connection for the
    // tarpit.
    if (!trap.banner.empty()) co_await conn.write(trap.banner);
    co_await sleepTarpit(trap, conn);
}

awaitable<void> handleSSH(const TrapState& trap, TrapConn& conn) {
    co_await conn.write(bannerOr(trap, kSSHGreeting));
    co_await sleepTarpit(trap, conn);
}

awaitable<void> handleTelnet(const TrapState& trap, TrapConn& conn) {
    LineReader reader(conn);
    co_await conn.write("login: ");
    // Each prompt allows 10 seconds for an answer, whose text is discarded; whatever is typed, the
    // result is a login failure followed by the tarpit.
    co_await readLineWithTimeout(reader, conn, seconds(10));
    co_await conn.write("Password: ");
    co_await readLineWithTimeout(reader, conn, seconds(10));
    co_await conn.write("\r\nLogin incorrect\r\n");
    co_await sleepTarpit(trap, conn);
}

awaitable<void> handleFTP(const TrapState& trap, TrapConn& conn) {
    co_await lineDialogue(conn, bannerOr(trap, kFTPGreeting), kFTPMaxLines, ftpReply);
}

awaitable<void> handlePOP3(const TrapState& trap, TrapConn& conn) {
    co_await lineDialogue(conn, bannerOr(trap, kPOP3Greeting), kPOP3MaxLines, pop3Reply);
}

awaitable<void> handleSMTP(const TrapState& trap, TrapConn& conn) {
    // smtpGreeting() is built at call time, so the greeting is held in a string rather than viewed
    // like the constant greetings.
    const std::string greeting = trap.banner.empty() ? smtpGreeting() : trap.banner;
    co_await conn.write(greeting);
    LineReader reader(conn);
    for (int i = 0; i < kSMTPMaxLines; ++i) {
        auto r = co_await reader.readLine();
        if (!r.ok()) co_return;
        const DialogueReply rep = smtpReply(r.line);
        const std::string out = joinLines(rep.lines);
        co_await conn.write(out);
        // After a reply that starts DATA, the body is consumed line by line up to a lone "." and
        // then kSMTPQueued is sent; the whole exchange counts as one command.
        if (rep.startData) {
            // The message body does not count toward the command limit; the connection
            // deadline bounds it.
            for (;;) {
                auto body = co_await reader.readLine();
                // A failure mid-body, an overlong line included, ends the session without the
                // queued reply.
                if (!body.ok()) co_return;
                if (body.line == ".") break;
            }
            co_await conn.writeLine(kSMTPQueued);
        }
        if (rep.end) co_return;
    }
}

awaitable<void> handleIMAP(const TrapState& trap, TrapConn& conn) {
    co_await conn.write(bannerOr(trap, kIMAPGreeting));
    LineReader reader(conn);
    for (int i = 0; i < kIMAPMaxLines; ++i) {
        auto r = co_await reader.readLine();
        if (!r.ok()) co_return;
        const DialogueReply rep = imapReply(r.line);
        const std::string out = joinLines(rep.lines);
        // An IMAP reply can have no lines (a line of fewer than two words), and then nothing is
        // written.
        if (!out.empty()) co_await conn.write(out);
        if (rep.end) co_return;
    }
}

awaitable<void> handleHTTP(const TrapState& trap, TrapConn& conn, std::string_view port) {
    // The request is read only to let it arrive; its content is discarded, and a silent client
    // gets the answer after three seconds.
    co_await readOnce(conn, 2048, seconds(3));
    // Elastic and HTTP share this handler and are told apart only by the port text.
    if (port == "9200") {
        const std::string answer = elasticUnauthorized();
        co_await conn.write(answer);
        co_return;
    }
    co_await conn.write(bannerOr(trap, kHTTPBadRequest));
}

awaitable<void> handleRedis(const TrapState&, TrapConn& conn) {
    const std::string req = co_await readOnce(conn, 2048, seconds(10));
    co_await conn.write(redisReply(req));
}

awaitable<void> handleMySQL(const TrapState&, TrapConn& conn) {
    // The server speaks first with a handshake, then waits up to five seconds for a login packet
    // it never parses, and refuses with error 1045 and SQLSTATE 28000.
    const std::string greeting = buildMySQLHandshake();
    co_await conn.write(greeting);
    co_await readOnce(conn, 256, seconds(5));
    const std::string denied = buildMySQLError(1045, "28000", "Access denied for user");
    co_await conn.write(denied);
}

awaitable<void> handlePostgres(const TrapState&, TrapConn& conn) {
    // No read at all: the error goes out immediately and the handler returns.
    const std::string refused = buildPostgresError("FATAL", "3D000", "no pg_hba.conf entry");
    co_await conn.write(refused);
}

awaitable<void> handleSMB(const TrapState&, TrapConn& conn) {
    co_await readOnce(conn, 512, seconds(3));
    // The write deadline is tightened to one second, so a peer that stops reading cannot keep this
    // write pending.
    conn.setWriteDeadline(after(seconds(1)));
    // The explicit length of 1 makes the view hold the NUL byte; a bare "\0" literal would give an
    // empty view, which write sends as nothing.
    co_await conn.write(std::string_view("\0", 1));
}

awaitable<void> handleRDP(const TrapState&, TrapConn& conn) {
    co_await readOnce(conn, 512, seconds(3));
    conn.setWriteDeadline(after(seconds(1)));
    co_await conn.write(kRDPConnectionConfirm);
}

awaitable<void> handleTCPTrap(const std::string& port, const TrapState& trap, TrapConn& conn) {
    // Elastic and HTTP both go to handleHTTP, which uses the port to pick its answer.
    switch (emulatorForPort(port)) {
        case Emulator::FTP: co_await handleFTP(trap, conn); break;
        case Emulator::SSH: co_await handleSSH(trap, conn); break;
        case Emulator::Telnet: co_await handleTelnet(trap, conn); break;
        case Emulator::SMTP: co_await handleSMTP(trap, conn); break;
        case Emulator::HTTP:
        case Emulator::Elastic: co_await handleHTTP(trap, conn, port); break;
        case Emulator::POP3: co_await handlePOP3(trap, conn); break;
        case Emulator::IMAP: co_await handleIMAP(trap, conn); break;
        case Emulator::SMB: co_await handleSMB(trap, conn); break;
        case Emulator::MySQL: co_await handleMySQL(trap, conn); break;
        case Emulator::RDP: co_await handleRDP(trap, conn); break;
        case Emulator::Postgres: co_await handlePostgres(trap, conn); break;
        case Emulator::Redis: co_await handleRedis(trap, conn); break;
        case Emulator::Generic: co_await handleGeneric(trap, conn); break;
    }
}

}  // namespace vg
