// The emulators over real loopback sockets: what a client sees, and when the connection ends.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "net/io_runtime.hpp"
#include "socket_client.hpp"
#include "traps/emulators.hpp"

namespace vg {
namespace {

using Emu = std::function<awaitable<void>(TrapConn&)>;

// Fixture for the single-connection tests: one acceptor on an ephemeral loopback port, a promise
// fulfilled by the serving coroutine, and a TrapState that tests edit before calling serve.
class EmulatorTest : public ::testing::Test {
protected:
    // Joins the I/O threads before the promise and the trap go away.
    void TearDown() override { pool.stop(); }

    // Two I/O threads; the acceptor is bound to the first context with port 0, so the OS picks a
    // free port that serve reads back.
    net::IoRuntime pool{2};
    // Declared after pool so that pool already exists when the acceptor is built from its first
    // context.
    tcp::acceptor acceptor{pool.first(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

    // Serves one connection with emu (after replaying prefix) and returns the client side.
    // done is fulfilled when the emulator has returned and the socket is closed.
    std::unique_ptr<testing::Client> serve(Emu emu, std::string prefix = {}) {
        auto& io = pool.first();
        asio::co_spawn(
            asio::make_strand(io),
            [this, emu, prefix]() -> awaitable<void> {
                // Accept reports errors through the tuple instead of throwing; on failure the
                // coroutine ends without fulfilling done, so finishedWithin then reports false.
                auto [ec, sock] = co_await acceptor.async_accept(useTuple);
                if (ec) co_return;
                {
                    // The inner scope destroys conn, which closes the socket, before done is set;
                    // finishedWithin relies on this order.
                    TrapConn conn(std::move(sock));
                    // An absolute 15-second deadline stops an emulator that never returns from
                    // holding the test forever.
                    conn.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
                    // The prefix is replayed to the emulator as if the preamble had already read
                    // those bytes from the client.
                    if (!prefix.empty()) conn.setPrefix(prefix);
                    co_await emu(conn);
                }
                done.set_value();
            },
            asio::detached);
        // The acceptor is already listening, so the client connects right away and the pending
        // accept completes with that connection.
        return std::make_unique<testing::Client>(acceptor.local_endpoint().port());
    }

    bool finishedWithin(std::chrono::milliseconds d) {
        return doneFuture.wait_for(d) == std::future_status::ready;
    }

    // done must be declared before doneFuture, because the initializer of doneFuture takes its
    // future.
    std::promise<void> done;
    std::future<void> doneFuture = done.get_future();
    TrapState trap;
};

// Dialogues that end by themselves: the client's bytes (some already taken by the preamble),
// then exactly what it reads before the emulator closes the connection.
TEST_F(EmulatorTest, DialoguesAnswerByteForByte) {
    using Handler = std::function<awaitable<void>(const TrapState&, TrapConn&)>;
    // Wraps handleHTTP with a fixed port text so it fits the two-argument Handler signature.
    const auto http8080 = [](const TrapState& t, TrapConn& k) { return handleHTTP(t, k, "8080"); };
    std::string twentyNoops, twentyReplies = "220 FTP Service Ready\r\n";
    // The client sends 25 NOOPs but expects only 20 replies: the FTP dialogue stops after twenty
    // commands and closes, and the last five stay unread.
    for (int i = 0; i < 25; ++i) twentyNoops += "NOOP\r\n";
    for (int i = 0; i < 20; ++i) twentyReplies += "502 Command not implemented\r\n";
    struct Case {
        const char* name;
        Handler handler;
        std::string banner, prefix, send;
        bool halfClose;
        std::string want;
    } cases[] = {
        {"ftp lower-case login then quit", handleFTP, "", "", "user bob x\r\npass secret\r\nquit bye\r\n", false,
         "220 FTP Service Ready\r\n331 Password required\r\n230 Login successful\r\n221 Goodbye\r\n"},
        {"ftp answers twenty commands only", handleFTP, "", "", twentyNoops, false, twentyReplies},
        {"ftp overlong line ends the dialogue", handleFTP, "", "", std::string(70000, 'A'), false, "220 FTP Service Ready\r\n"},
        // The unterminated last line is still answered, then the peer's close ends the dialogue.
        {"pop3 half-close", handlePOP3, "", std::string("\x00\xff\r\n", 4), "stat", true,
         "+OK POP3 server ready\r\n-ERR\r\n+OK 0 0\r\n"},
        {"imap tagged", handleIMAP, "", "", "lonely\r\nt1 capability\r\nt2 LOGOUT\r\n", false,
         "* OK IMAP4rev1 Service Ready\r\n* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\nt1 OK CAPABILITY completed\r\n"
         "* BYE Logging out\r\nt2 OK LOGOUT completed\r\n"},
        {"ssh banner verbatim without line end", handleSSH, "SSH-2.0-Custom", "", "", false, "SSH-2.0-Custom"},
        {"telnet asks twice then refuses", handleTelnet, "", "", "root\r\ntoor\r\n", false, "login: Password: \r\nLogin incorrect\r\n"},
        {"telnet ignores the banner", handleTelnet, "Welcome\r\n", "", "root\r\ntoor\r\n", false,
         "login: Password: \r\nLogin incorrect\r\n"},
        // The preamble took the whole command; the emulator must still see it.
        {"redis ping from the replayed prefix", handleRedis, "", "*1\r\n$4\r\nping\r\n", "", false, "+PONG\r\n"},
        {"http waits for the request then answers 400", http8080, "", "GET / HT", "", false,
         "HTTP/1.1 400 Bad Request\r\nServer: nginx/1.20.2\r\n\r\n"},
        {"smb answers one zero byte", handleSMB, "", "", std::string("\x00\x00\x00\x85\xffSMB", 8), false, std::string(1, '\0')},
        // A silent client gets the answer once the 3-second read deadline passes.
        {"rdp confirms after silence", handleRDP, "", "", "", false, std::string("\x03\x00\x00\x0b\x06\xd0\x00\x00\x12\x34\x00", 11)},
    };
    // Each case builds its own runtime, acceptor, promise and state, so a case that hangs or fails
    // leaves nothing behind for the next one.
    for (const auto& c : cases) {
        net::IoRuntime pool(2);
        tcp::acceptor acceptor(pool.first(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        std::promise<void> finished;
        TrapState t;
        t.banner = c.banner;
        // Capturing by reference holds because the loop body stops the pool, joining its threads,
        // before these locals are destroyed.
        asio::co_spawn(
            asio::make_strand(pool.first()),
            [&]() -> awaitable<void> {
                auto [ec, sock] = co_await acceptor.async_accept(useTuple);
                if (ec) co_return;
                {
                    TrapConn conn(std::move(sock));
                    conn.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
                    if (!c.prefix.empty()) conn.setPrefix(c.prefix);
                    co_await c.handler(t, conn);
                }
                finished.set_value();
            },
            asio::detached);
        // The 10-second read timeout bounds readAll, including the RDP case, which only answers
        // after its 3-second read deadline.
        testing::Client client(acceptor.local_endpoint().port(), SOCK_STREAM, std::chrono::seconds(10));
        if (!c.send.empty()) client.send(c.send);
        // Half-close sends end of input, so the unterminated stat line is answered after the
        // replayed junk line gets -ERR.
        if (c.halfClose) client.shutdownWrite();
        EXPECT_EQ(client.readAll(), c.want) << c.name;
        // A client whose bytes were left unread sees a reset rather than an orderly close.
        if (c.send.size() <= 4096) {
            // Only the 70000-byte case exceeds 4096 bytes, so it is the only case whose orderly
            // close is not checked.
            EXPECT_TRUE(client.closedByPeer()) << c.name;
        }
        // Ready means the handler returned and conn was destroyed within two seconds of the client
        // finishing its read.
        EXPECT_EQ(finished.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready) << c.name;
        pool.stop();
    }
}

TEST_F(EmulatorTest, SMTPMessageIsQueued) {
    auto c = serve([this](TrapConn& k) { return handleSMTP(trap, k); });
    // All commands go out in one send, so the emulator must split pipelined lines and keep reading
    // message lines until the lone dot.
    c->send("EHLO x\r\nDATA\r\nline one\r\nline two\r\nline three\r\n.\r\nQUIT\r\n");
    const std::string out = c->readAll();
    EXPECT_NE(out.find("354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n"),
              std::string::npos)
        << out;
    // rfind at position 0 can only match at the start, so this checks that the output begins with
    // a 220 greeting.
    EXPECT_EQ(out.rfind("220 ", 0), 0u);
}

TEST_F(EmulatorTest, SMTPCloseInsideDataGetsNoReply) {
    auto c = serve([this](TrapConn& k) { return handleSMTP(trap, k); });
    c->send("DATA\r\nhalf a message\r\n");
    // Closing the write side mid-message must end the dialogue without a queued reply after the
    // 354 prompt.
    c->shutdownWrite();
    const std::string out = c->readAll();
    EXPECT_TRUE(out.ends_with("354 End data with <CR><LF>.<CR><LF>\r\n")) << out;
    EXPECT_TRUE(finishedWithin(std::chrono::seconds(2)));
}

TEST_F(EmulatorTest, SSHTarpitHoldsTheConnection) {
    trap.tarpit = true;
    // A 400 ms delay text; the check below allows 380 ms, 20 ms under the delay.
    trap.tarpit_delay = "400ms";
    const auto start = std::chrono::steady_clock::now();
    auto c = serve([this](TrapConn& k) { return handleSSH(trap, k); });
    // With no banner set, the default identification line comes back ending in CRLF, unlike a
    // custom banner, which is sent verbatim.
    EXPECT_EQ(c->readAll(), "SSH-2.0-OpenSSH_8.4\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(380));
}

TEST_F(EmulatorTest, ElasticIgnoresBanner) {
    trap.banner = "nope";
    // The replayed prefix is an incomplete request; the 9200 port text selects the JSON 401
    // answer, and the custom banner is not used.
    auto c = serve([this](TrapConn& k) { return handleHTTP(trap, k, "9200"); }, "GET /");
    const std::string out = c->readAll();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << out;
    EXPECT_TRUE(out.ends_with("{\"error\":\"missing authentication credentials\",\"status\":401}"));
}

TEST_F(EmulatorTest, MySQLGreetsThenDenies) {
    auto c = serve([this](TrapConn& k) { return handleMySQL(trap, k); });
    // readN stops at exactly 82 bytes, so the greeting is checked before the client sends
    // anything.
    const std::string greeting = c->readN(82);
    ASSERT_EQ(greeting.size(), 82u);
    EXPECT_EQ(greeting.substr(0, 5), std::string("\x4e\x00\x00\x00\x0a", 5));
    // Any bytes sent after the greeting lead to the denial packet; their content is not parsed.
    c->send("login request");
    const std::string err = c->readAll();
    // The denial is 35 bytes in total and must carry the SQL state and the access-denied text.
    EXPECT_EQ(err.size(), 35u);
    EXPECT_NE(err.find("#28000Access denied for user"), std::string::npos);
}

// The connection deadline is absolute: neither silence nor a slow trickle of bytes keeps a
// line-based dialogue alive past it.
TEST(EmulatorDeadline, SilentAndTricklingClientsAreCut) {
    using Handler = awaitable<void> (*)(const TrapState&, TrapConn&);
    struct Case {
        const char* name;
        Handler handler;
        std::string trickle;  // sent one byte every 40 ms; empty: the client stays silent
    } cases[] = {
        {"pop3 silent", handlePOP3, ""},
        {"ftp trickle", handleFTP, std::string(200, 'N')},
        {"smtp data trickle", handleSMTP, "DATA\r\n" + std::string(200, 'x')},
        {"imap trickle", handleIMAP, std::string(200, 'a')},
    };
    for (const auto& c : cases) {
        net::IoRuntime pool(2);
        tcp::acceptor acceptor(pool.first(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // The promise carries how long the handler ran, measured from just before the deadline was
        // set.
        std::promise<std::chrono::steady_clock::duration> took;
        asio::co_spawn(
            asio::make_strand(pool.first()),
            [&]() -> awaitable<void> {
                auto [ec, sock] = co_await acceptor.async_accept(useTuple);
                TrapConn conn(std::move(sock));
                const auto start = std::chrono::steady_clock::now();
                // The deadline is 400 ms after accept; the check below allows up to 900 ms.
                conn.setDeadline(start + std::chrono::milliseconds(400));
                const TrapState trap;  // named: see the note on temporaries in emulators.cpp
                co_await c.handler(trap, conn);
                took.set_value(std::chrono::steady_clock::now() - start);
            },
            asio::detached);
        testing::Client client(acceptor.local_endpoint().port());
        std::atomic<bool> stop{false};
        // The sender trickles one byte every 40 ms, so 200 bytes would take 8 s, far past the
        // deadline; stop lets it quit early once the handler has ended.
        std::thread sender([&] {
            for (char ch : c.trickle) {
                if (stop) break;
                client.send(std::string(1, ch));
                // In the SMTP case the sleep after the newline of DATA is zero, so the first
                // message byte follows at once and the trickle happens inside data mode.
                std::this_thread::sleep_for(std::chrono::milliseconds(c.trickle.starts_with("DATA") && ch == '\n' ? 0 : 40));
            }
        });
        auto f = took.get_future();
        // Waits up to 3 s for the handler; if it has not ended by then, the deadline failed to cut
        // the dialogue.
        const bool ended = f.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        stop = true;
        sender.join();
        // Asserted only after stop and join, so a failing case never leaves the sender thread
        // running.
        ASSERT_TRUE(ended) << c.name;
        EXPECT_LT(f.get(), std::chrono::milliseconds(900)) << c.name;
        pool.stop();
    }
}

}  // namespace
}  // namespace vg
