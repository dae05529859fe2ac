// Static files never come from outside their directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "console/static_files.hpp"

namespace vg::console {
namespace {

namespace fs = std::filesystem;

// Every test builds a fresh temporary tree. secret.txt sits beside the served web directory, and
// web holds real files plus three symlinks: one escaping by a relative path, one to an absolute
// path and one staying inside.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vg-static-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, so base_ takes the created name only after
        // this call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        fs::create_directories(base_ / "web" / "sub");
        write(base_ / "secret.txt", "SECRET");
        write(base_ / "web" / "app.css", "body{}");
        write(base_ / "web" / "sub" / "ok.js", "ok()");
        fs::create_symlink("../secret.txt", base_ / "web" / "escape.txt");
        fs::create_symlink("/etc/hostname", base_ / "web" / "absolute.txt");
        fs::create_symlink("app.css", base_ / "web" / "alias.css");
    }
    void TearDown() override { fs::remove_all(base_); }
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

    // rawPath falls back to path when none is given, so most cases need only the decoded form.
    // Each request is served by a new StaticFiles rooted at web.
    net::HttpResponse get(const std::string& path, std::string rawPath = "") {
        net::HttpRequest req;
        req.method = "GET";
        req.path = path;
        req.rawPath = rawPath.empty() ? path : rawPath;
        net::HttpResponse res;
        StaticFiles((base_ / "web").string()).serve(req, res);
        return res;
    }
    fs::path base_;
};

// Each case checks the status, the body where one is given, and that no body ever contains SECRET.
// The rows cover dot-dot in decoded and percent-encoded form, escaping links, a doubled slash,
// directories, a missing file, and a raw path lacking the /static/ prefix.
TEST_F(StaticFilesTest, ServesFilesInsideAndNothingOutside) {
    struct Case {
        const char* path;
        const char* rawPath;
        int status;
        const char* body;
    } cases[] = {
        {"/static/app.css", "", 200, "body{}"},
        {"/static/sub/ok.js", "", 200, "ok()"},
        {"/static/alias.css", "", 200, "body{}"},  // a link that stays inside
        {"/static/../secret.txt", "", 404, nullptr},
        {"/static/sub/../../secret.txt", "", 404, nullptr},
        {"/static/../secret.txt", "/static/%2e%2e/secret.txt", 404, nullptr},
        {"/static/escape.txt", "", 404, nullptr},    // link to ../secret.txt
        {"/static/absolute.txt", "", 404, nullptr},  // link to an absolute path
        {"/static//etc/hostname", "", 404, nullptr},
        {"/static/sub", "", 404, nullptr},           // directories are not listed
        {"/static/", "", 404, nullptr},
        {"/static/missing.css", "", 404, nullptr},
        {"/static/app.css", "/stat%69c/app.css", 404, nullptr},  // raw path lacks the prefix
    };
    for (const auto& c : cases) {
        auto res = get(c.path, c.rawPath);
        EXPECT_EQ(res.status, c.status) << c.path << " " << c.rawPath;
        if (c.body) {
            EXPECT_EQ(res.body, c.body) << c.path;
        }
        EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << c.path;
    }
    // The content type follows the file extension, and a miss answers with a fixed plain text.
    EXPECT_EQ(get("/static/app.css").header("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(get("/static/missing.css").body, "404 page not found\n");
}

// Opening a FIFO for reading blocks until a writer appears. The request therefore runs on another
// thread with a five-second limit, so a blocking handler fails the test instead of hanging it.
TEST_F(StaticFilesTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const fs::path fifo = base_ / "web" / "pipe.css";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto res = std::async(std::launch::async, [&] { return get("/static/pipe.css"); });
    if (res.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Free the blocked reader so the test can end, then fail.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        FAIL() << "serving a FIFO blocked the handler";
    }
    EXPECT_EQ(res.get().status, 404);
}

}  // namespace
}  // namespace vg::console
