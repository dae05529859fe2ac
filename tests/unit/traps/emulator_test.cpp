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

class EmulatorTest : public ::testing::Test {
protected:
    // Joins the I/O threads before the promise and the trap go away.
    void TearDown() override { pool.stop(); }

    net::IoRuntime pool{2};
    tcp::acceptor acceptor{pool.first(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

    // Serves one connection with emu (after replaying prefix) and returns the client side.
    // done is fulfilled when the emulator has returned and the socket is closed.
    std::unique_ptr<testing::Client> serve(Emu emu, std::string prefix = {}) {
        auto& io = pool.first();
        asio::co_spawn(
            asio::make_strand(io),
            [this, emu, prefix]() -> awaitable<void> {
                auto [ec, sock] = co_await acceptor.async_accept(useTuple);
                if (ec) co_return;
                {
                    TrapConn conn(std::move(sock));
                    conn.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
                    if (!prefix.empty()) conn.setPrefix(prefix);
                    co_await emu(conn);
                }
                done.set_value();
            },
            asio::detached);
        return std::make_unique<testing::Client>(acceptor.local_endpoint().port());
    }

    bool finishedWithin(std::chrono::milliseconds d) {
        return doneFuture.wait_for(d) == std::future_status::ready;
    }

    std::promise<void> done;
    std::future<void> doneFuture = done.get_future();
    TrapState trap;
};

TEST_F(EmulatorTest, FTPLowerCaseLoginThenQuitCloses) {
    auto c = serve([this](TrapConn& k) { return handleFTP(trap, k); });
    c->send("user bob x\r\npass secret\r\nquit bye\r\n");
    EXPECT_EQ(c->readAll(), "220 FTP Service Ready\r\n331 Password required\r\n230 Login successful\r\n221 Goodbye\r\n");
    EXPECT_TRUE(c->closedByPeer());
}

TEST_F(EmulatorTest, FTPAnswersTwentyCommandsOnly) {
    auto c = serve([this](TrapConn& k) { return handleFTP(trap, k); });
    std::string many;
    for (int i = 0; i < 25; ++i) many += "NOOP\r\n";
    c->send(many);
    std::string want = "220 FTP Service Ready\r\n";
    for (int i = 0; i < 20; ++i) want += "502 Command not implemented\r\n";
    EXPECT_EQ(c->readAll(), want);
    EXPECT_TRUE(c->closedByPeer());
}

TEST_F(EmulatorTest, LineDialoguesEndAtHalfClose) {
    // The unterminated last line is still answered, then the peer's close ends the dialogue.
    auto c = serve([this](TrapConn& k) { return handlePOP3(trap, k); }, std::string("\x00\xff\r\n", 4));
    c->send("stat");
    c->shutdownWrite();
    EXPECT_EQ(c->readAll(), "+OK POP3 server ready\r\n-ERR\r\n+OK 0 0\r\n");
    EXPECT_TRUE(finishedWithin(std::chrono::seconds(1)));
}

TEST_F(EmulatorTest, FTPOverlongLineEndsDialogue) {
    auto c = serve([this](TrapConn& k) { return handleFTP(trap, k); });
    c->send(std::string(70000, 'A'));
    EXPECT_EQ(c->readAll(), "220 FTP Service Ready\r\n");
    EXPECT_TRUE(finishedWithin(std::chrono::seconds(2)));
}

TEST_F(EmulatorTest, SMTPMessageIsQueued) {
    auto c = serve([this](TrapConn& k) { return handleSMTP(trap, k); });
    c->send("EHLO x\r\nDATA\r\nline one\r\nline two\r\nline three\r\n.\r\nQUIT\r\n");
    const std::string out = c->readAll();
    EXPECT_NE(out.find("354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.rfind("220 ", 0), 0u);
}

TEST_F(EmulatorTest, SMTPCloseInsideDataGetsNoReply) {
    auto c = serve([this](TrapConn& k) { return handleSMTP(trap, k); });
    c->send("DATA\r\nhalf a message\r\n");
    c->shutdownWrite();
    const std::string out = c->readAll();
    EXPECT_TRUE(out.ends_with("354 End data with <CR><LF>.<CR><LF>\r\n")) << out;
    EXPECT_TRUE(finishedWithin(std::chrono::seconds(2)));
}

TEST_F(EmulatorTest, IMAPTaggedDialogue) {
    auto c = serve([this](TrapConn& k) { return handleIMAP(trap, k); });
    c->send("lonely\r\nt1 capability\r\nt2 LOGOUT\r\n");
    EXPECT_EQ(c->readAll(),
              "* OK IMAP4rev1 Service Ready\r\n* CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN\r\nt1 OK CAPABILITY "
              "completed\r\n* BYE Logging out\r\nt2 OK LOGOUT completed\r\n");
}

TEST_F(EmulatorTest, SSHBannerVerbatimWithoutLineEnd) {
    trap.banner = "SSH-2.0-Custom";
    auto c = serve([this](TrapConn& k) { return handleSSH(trap, k); });
    EXPECT_EQ(c->readAll(), "SSH-2.0-Custom");
}

TEST_F(EmulatorTest, SSHTarpitHoldsTheConnection) {
    trap.tarpit = true;
    trap.tarpit_delay = "400ms";
    const auto start = std::chrono::steady_clock::now();
    auto c = serve([this](TrapConn& k) { return handleSSH(trap, k); });
    EXPECT_EQ(c->readAll(), "SSH-2.0-OpenSSH_8.4\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(380));
}

TEST_F(EmulatorTest, TelnetAsksTwiceThenRefuses) {
    auto c = serve([this](TrapConn& k) { return handleTelnet(trap, k); });
    c->send("root\r\ntoor\r\n");
    EXPECT_EQ(c->readAll(), "login: Password: \r\nLogin incorrect\r\n");
}

TEST_F(EmulatorTest, RedisArrayPingFromReplayedPrefix) {
    // The preamble took the whole command; the emulator must still see it.
    auto c = serve([this](TrapConn& k) { return handleRedis(trap, k); }, "*1\r\n$4\r\nping\r\n");
    EXPECT_EQ(c->readAll(), "+PONG\r\n");
}

TEST_F(EmulatorTest, HTTPWaitsForRequestThenAnswers400) {
    auto c = serve([this](TrapConn& k) { return handleHTTP(trap, k, "8080"); }, "GET / HT");
    EXPECT_EQ(c->readAll(), "HTTP/1.1 400 Bad Request\r\nServer: nginx/1.20.2\r\n\r\n");
}

TEST_F(EmulatorTest, ElasticIgnoresBanner) {
    trap.banner = "nope";
    auto c = serve([this](TrapConn& k) { return handleHTTP(trap, k, "9200"); }, "GET /");
    const std::string out = c->readAll();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << out;
    EXPECT_TRUE(out.ends_with("{\"error\":\"missing authentication credentials\",\"status\":401}"));
}

TEST_F(EmulatorTest, MySQLGreetsThenDenies) {
    auto c = serve([this](TrapConn& k) { return handleMySQL(trap, k); });
    const std::string greeting = c->readN(82);
    ASSERT_EQ(greeting.size(), 82u);
    EXPECT_EQ(greeting.substr(0, 5), std::string("\x4e\x00\x00\x00\x0a", 5));
    c->send("login request");
    const std::string err = c->readAll();
    EXPECT_EQ(err.size(), 35u);
    EXPECT_NE(err.find("#28000Access denied for user"), std::string::npos);
}

TEST_F(EmulatorTest, RDPConfirmsAfterSilence) {
    // A silent client gets the answer once the 3-second read deadline passes.
    auto c = serve([this](TrapConn& k) { return handleRDP(trap, k); });
    EXPECT_EQ(c->readAll(), std::string("\x03\x00\x00\x0b\x06\xd0\x00\x00\x12\x34\x00", 11));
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
        std::promise<std::chrono::steady_clock::duration> took;
        asio::co_spawn(
            asio::make_strand(pool.first()),
            [&]() -> awaitable<void> {
                auto [ec, sock] = co_await acceptor.async_accept(useTuple);
                TrapConn conn(std::move(sock));
                const auto start = std::chrono::steady_clock::now();
                conn.setDeadline(start + std::chrono::milliseconds(400));
                const TrapState trap;  // named: see the note on temporaries in emulators.cpp
                co_await c.handler(trap, conn);
                took.set_value(std::chrono::steady_clock::now() - start);
            },
            asio::detached);
        testing::Client client(acceptor.local_endpoint().port());
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            for (char ch : c.trickle) {
                if (stop) break;
                client.send(std::string(1, ch));
                std::this_thread::sleep_for(std::chrono::milliseconds(c.trickle.starts_with("DATA") && ch == '\n' ? 0 : 40));
            }
        });
        auto f = took.get_future();
        const bool ended = f.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        stop = true;
        sender.join();
        ASSERT_TRUE(ended) << c.name;
        EXPECT_LT(f.get(), std::chrono::milliseconds(900)) << c.name;
        pool.stop();
    }
}

}  // namespace
}  // namespace vg
