// The built vellgrid node started inside a network namespace, observed only from outside:
// its events and trap states through the HTTPS console's REST interface, the connections it
// holds through the kernel's socket table, and its log on standard error.
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/traps/trap_node.hpp"
#include "support/subprocess.hpp"

namespace vg::testing {

struct HttpAnswer {
    long status = 0;  // 0 when the request did not complete
    std::string body;
    std::string error;
};

// One HTTPS connection to the console, kept alive between requests. The server certificate
// is checked against the test certificate the node was given.
class ConsoleClient {
public:
    ConsoleClient(std::string baseUrl, const std::string& token, std::string caFile)
        : base_(std::move(baseUrl)), ca_(std::move(caFile)), curl_(curl_easy_init()) {
        headers_ = curl_slist_append(headers_, ("X-Vellgrid-Token: " + token).c_str());
        headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    }
    ~ConsoleClient() {
        curl_slist_free_all(headers_);
        if (curl_) curl_easy_cleanup(curl_);
    }
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    HttpAnswer get(const std::string& path) { return request(path, nullptr); }
    HttpAnswer post(const std::string& path, const std::string& body) { return request(path, &body); }

private:
    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    }

    HttpAnswer request(const std::string& path, const std::string* body) {
        HttpAnswer a;
        if (!curl_) {
            a.error = "no curl handle";
            return a;
        }
        const std::string url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &ConsoleClient::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.body);
        if (body) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        } else {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        }
        const CURLcode rc = curl_easy_perform(curl_);
        if (rc != CURLE_OK) {
            a.error = curl_easy_strerror(rc);
            return a;
        }
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
        return a;
    }

    std::string base_;
    std::string ca_;
    CURL* curl_;
    curl_slist* headers_ = nullptr;
};

// The node process. `dir` holds vellgrid.json and the console certificate; it is also the
// state directory.
class NodeUnderTest {
public:
    static constexpr const char* kWebPort = "8443";

    NodeUnderTest(const std::string& netns, const std::string& dir, const std::string& token)
        : proc_(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", netns, VG_BINARY, "-config",
                                         dir + "/vellgrid.json", "-state-dir", dir}),
          console_(std::string("https://127.0.0.1:") + kWebPort, token, dir + "/console.crt") {}

    ~NodeUnderTest() { stop(); }

    // The console answers once this line is logged; the traps had their start-up wait before.
    bool waitReady(std::chrono::milliseconds limit) {
        return proc_.waitForErr("Admin token available", limit) && isTheNode();
    }

    vgtest::ExitInfo stop() {
        if (!stopped_) proc_.signal(SIGTERM);
        stopped_ = true;
        return proc_.wait(std::chrono::seconds(20));
    }

    pid_t pid() const { return proc_.pid(); }
    std::string log() const { return proc_.err(); }
    ConsoleClient& console() { return console_; }

    // GET /api/events as a list (the console answers null for an empty history).
    nlohmann::json events() {
        const HttpAnswer a = console_.get("/api/events");
        if (a.status != 200) return nlohmann::json::array();
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        return j.is_array() ? j : nlohmann::json::array();
    }

    std::vector<nlohmann::json> eventsFor(const std::string& port) {
        std::vector<nlohmann::json> out;
        for (auto& e : events())
            if (e.value("target", "") == port) out.push_back(std::move(e));
        return out;
    }

    size_t eventCount(const std::string& port) { return eventsFor(port).size(); }

    // The next event for port that an earlier call has not returned; null after the limit.
    // The console lists the newest 500 events; the tests stay well below that.
    nlohmann::json waitEvent(const std::string& port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        size_t& seen = consumed_[port];
        for (;;) {
            auto list = eventsFor(port);
            if (list.size() > seen) return list[seen++];
            if (std::chrono::steady_clock::now() >= deadline) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // GET /api/traps, the entry for one port; null when absent or unreadable.
    nlohmann::json trap(const std::string& port) {
        const HttpAnswer a = console_.get("/api/traps");
        auto j = nlohmann::json::parse(a.body, nullptr, false);
        if (a.status != 200 || !j.is_object() || !j.contains(port)) return {};
        return j[port];
    }

    // Polls the trap list until the trap's running flag is `running`; returns the last entry.
    nlohmann::json waitTrapRunning(const std::string& port, bool running,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto t = trap(port);
            if ((t.is_object() && t.value("running", !running) == running) ||
                std::chrono::steady_clock::now() >= deadline)
                return t;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    HttpAnswer setTrapEnabled(const std::string& port, bool enabled) {
        nlohmann::json body{{"port", port}, {"enabled", enabled}};
        return console_.post("/api/trap", body.dump());
    }

    // TCP connections the node process holds (listeners and the console's own excluded),
    // on one local port when port > 0. Read from the socket table of the namespace.
    size_t heldConnections(int port = 0) const {
        const std::string owner = "pid=" + std::to_string(pid()) + ",";
        std::istringstream lines(capture("ss -Htanp"));
        std::string line;
        size_t n = 0;
        while (std::getline(lines, line)) {
            if (line.find(owner) == std::string::npos) continue;
            std::istringstream f(line);
            std::string state, recvQ, sendQ, local;
            f >> state >> recvQ >> sendQ >> local;
            if (state == "LISTEN") continue;
            const std::string localPort = local.substr(local.rfind(':') + 1);
            if (localPort == kWebPort) continue;
            if (port > 0 && localPort != std::to_string(port)) continue;
            ++n;
        }
        return n;
    }

private:
    // `ip netns exec` replaces itself with the node, so the child's pid is the node's; checked
    // because the CPU and socket checks read that pid.
    bool isTheNode() const {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid()) + "/exe", ec);
        return !ec && std::filesystem::equivalent(exe, VG_BINARY, ec);
    }

    vgtest::Process proc_;
    ConsoleClient console_;
    std::map<std::string, size_t> consumed_;
    bool stopped_ = false;
};

}  // namespace vg::testing
