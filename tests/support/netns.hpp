// Network namespaces of the test's own, named with the process ID so parallel runs never
// collide, deleted (with their interfaces and any process left inside) when the object goes.
// Nodes under test run inside one so their ports are free and their traffic never leaves the
// machine; kernel tests attach the filter to veths inside them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vgtest {

// A shell command with its output discarded; its exit status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A shell command's standard output.
inline std::string shOut(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class NetNs {
public:
    // The name is "vgt-<pid>-<n>" or, with a tag, "vgt-<pid>-<tag>-<n>".
    explicit NetNs(const std::string& tag = "") {
        static int counter = 0;
        name_ = "vgt-" + std::to_string(::getpid()) + "-" + (tag.empty() ? "" : tag + "-") + std::to_string(counter++);
        sh("ip netns del " + name_);
        ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
    }
    ~NetNs() {
        if (ok_) sh("ip netns pids " + name_ + " | xargs -r kill -9; ip netns del " + name_);
    }
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // Command prefix that runs a program inside the namespace.
    std::string exec() const { return "ip netns exec " + name_ + " "; }
    // An `ip` command applied inside the namespace.
    std::string ip(const std::string& args) const { return "ip -n " + name_ + " " + args; }

    // Runs fn on a helper thread inside the namespace; sockets it opens stay in it.
    void run(const std::function<void()>& fn) const {
        std::thread t([&] {
            int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) fn();
            if (fd >= 0) ::close(fd);
        });
        t.join();
    }

private:
    std::string name_;
    bool ok_ = false;
};

// Moves the calling thread into a namespace for its lifetime, then back. Sockets opened and
// processes spawned meanwhile belong to that namespace.
class EnterNetns {
public:
    explicit EnterNetns(const NetNs& ns) : EnterNetns(ns.name()) {}
    explicit EnterNetns(const std::string& name) {
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~EnterNetns() {
        if (self_ >= 0) {
            ::setns(self_, CLONE_NEWNET);
            ::close(self_);
        }
    }
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
    bool ok() const { return ok_; }

private:
    int self_ = -1;
    bool ok_ = false;
};

}  // namespace vgtest
