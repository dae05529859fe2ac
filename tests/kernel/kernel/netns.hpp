// Network namespaces for kernel tests: created with `ip netns`, entered by the calling thread
// only, deleted (with their interfaces) when the test ends. Nothing touches the host's own
// namespace, and the addresses used live only inside these namespaces.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vg::test {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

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

class Netns {
public:
    explicit Netns(std::string tag) : name_("vgk-" + std::to_string(::getpid()) + "-" + std::move(tag)) {
        sh("ip netns del " + name_);
        ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
    }
    ~Netns() { sh("ip netns del " + name_); }
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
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

// Moves the calling thread into a namespace for its lifetime, then back.
class EnterNetns {
public:
    explicit EnterNetns(const Netns& ns) {
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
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

}  // namespace vg::test
