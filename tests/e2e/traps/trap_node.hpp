// A fresh network namespace that this process also enters, so that in-process sockets and
// every client spawned from here reach the traps on 127.0.0.1 and nothing leaves the
// namespace; and TrapNode, which runs the trapd driver there for the trap benchmarks.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.hpp"

namespace vg::testing {

// Returns the raw std::system status. Callers only compare it with 0.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Runs a shell command (in the namespace), returns its stdout and stderr together.
inline std::string capture(const std::string& cmd, int* status = nullptr) { return vgtest::shellOutput(cmd, status); }

class NetnsGuard {
public:
    explicit NetnsGuard(std::string name) : name_(std::move(name)) {
        // Drops any namespace of the same name left by an interrupted run, so that add can
        // succeed.
        sh("ip netns del " + name_ + " 2>/dev/null");
        if (sh("ip netns add " + name_) != 0) return;
        // The current namespace is kept open so the destructor can return to it.
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread. Threads and processes it starts afterwards start in
        // the new namespace, so the guard must be built before any of them.
        ok_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        // Loopback starts down in a fresh namespace, and the traps are reached on 127.0.0.1.
        if (ok_) sh("ip link set lo up");
    }
    // Returns this thread to its first namespace before the named one is deleted. A failed setns
    // is ignored.
    ~NetnsGuard() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
        sh("ip netns del " + name_ + " 2>/dev/null");
    }
    bool ok() const { return ok_; }

private:
    std::string name_;
    int original_ = -1;
    bool ok_ = false;
};

// trapd with a pipe to its standard input and a reader thread collecting its output lines.
class TrapNode {
public:
    TrapNode(const std::string& binary, const std::string& configPath, const std::string& logPath,
             std::vector<std::string> extraArgs = {}) {
        int in[2], out[2];
        // If either pipe fails, pid_ stays -1 and started() is false.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // In the child, dup2 places the pipe ends on 0 and 1; the duplicates lose O_CLOEXEC and
        // survive exec while the originals close. Standard error goes to the log file, and status
        // 127 marks a failed exec.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 2);
            // argv is the binary, then the config path, then any extra arguments.
            std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>(configPath.c_str())};
            for (auto& a : extraArgs) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        // The reader thread starts only after stdout_ is set.
        reader_ = std::thread([this] { readLoop(); });
    }
    // Sends quit and closes stdin as a second signal to stop. It then polls up to 50 × 50 ms = 2.5
    // s and kills the process if it is still running.
    ~TrapNode() {
        if (pid_ > 0) {
            command("quit");
            ::close(stdin_);
            stdin_ = -1;
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        // The join comes after the child is gone, because readLoop returns only at end of file or
        // on a read error.
        if (reader_.joinable()) reader_.join();
        if (stdout_ >= 0) ::close(stdout_);
    }

    void command(const std::string& c) {
        const std::string line = c + "\n";
        // The write result is ignored, and a short write is not retried.
        if (stdin_ >= 0) (void)!::write(stdin_, line.data(), line.size());
    }

    // Waits for an output line matching pred; returns it or "" after the time-out.
    std::string waitLine(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The predicate is tried before the first wait and again on each notify. The oldest unused
        // match wins and is marked used, so each line is returned at most once. An empty return
        // means the timeout passed.
        std::unique_lock lk(mu_);
        std::string found;
        cv_.wait_for(lk, timeout, [&] {
            for (size_t i = 0; i < lines_.size(); ++i) {
                if (!used_[i] && pred(lines_[i])) {
                    used_[i] = true;
                    found = lines_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The next unseen trap event whose target is port; null after the time-out.
    nlohmann::json waitEvent(const std::string& port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const std::string line = waitLine(
            [&](const std::string& l) {
                // Parsing without exceptions skips lines that are not JSON, and objects without
                // "type" are not events.
                auto j = nlohmann::json::parse(l, nullptr, false);
                return j.is_object() && j.contains("type") && j.value("target", "") == port;
            },
            timeout);
        return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
    }

    // Counts every matching line, whether waitEvent already consumed it or not.
    size_t eventCount(const std::string& port) {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (const auto& l : lines_) {
            auto j = nlohmann::json::parse(l, nullptr, false);
            if (j.is_object() && j.contains("type") && j.value("target", "") == port) ++n;
        }
        return n;
    }

    nlohmann::json status(const std::string& port) {
        command("status " + port);
        // Waits with the default 10 s. An earlier unconsumed reply for the same port would be
        // taken first.
        const std::string line = waitLine([&](const std::string& l) {
            return l.rfind("{\"status\":\"" + port + "\"", 0) == 0;
        });
        return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    void readLoop() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            // Ends on end of file or on any read error. An unfinished line with no newline is then
            // dropped.
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lk(mu_);
                    lines_.push_back(buf.substr(0, nl));
                    used_.push_back(false);
                }
                // The notify happens after the lock is released, so woken waiters can take it at
                // once.
                cv_.notify_all();
                buf.erase(0, nl + 1);
            }
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    // Kept parallel to lines_: used_[i] records whether lines_[i] was already returned by
    // waitLine.
    std::vector<bool> used_;
};

}  // namespace vg::testing
