// Spawning the built node (or any program) from tests: arguments, environment, working
// directory, captured output, signals and a bounded wait.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vgtest {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vgtest-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ExitInfo {
    bool exited = false;  // false: still running at the deadline (then killed)
    int status = -1;      // exit status when exited normally
    int signal = 0;       // terminating signal, if any
};

class Process {
public:
    // Standard input: nothing, or a pipe that send() writes to (a driver taking commands).
    enum class Input { None, Pipe };

    // argv[0] is the program path. env entries "K=V" are added to the test's environment.
    Process(std::vector<std::string> argv, std::string cwd = "", std::vector<std::string> env = {},
            Input input = Input::None)
        : outPath_(tempName("out")),
          errPath_(tempName("err")) {
        // Emptied before the fork: a file left by an earlier process with the same pid must
        // never be read as this child's output before the child has opened it.
        for (const auto* path : {&outPath_, &errPath_}) {
            int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
        int pipeFds[2] = {-1, -1};
        if (input == Input::Pipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = input == Input::Pipe ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        if (input == Input::Pipe) {
            ::close(pipeFds[0]);
            in_ = pipeFds[1];
        }
    }
    ~Process() {
        closeInput();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink(outPath_.c_str());
        ::unlink(errPath_.c_str());
    }

    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }

    // One line to the process's standard input (Input::Pipe only); false when it could not be
    // written whole. A child that has exited makes this fail with EPIPE rather than raise
    // SIGPIPE in the test (SIGPIPE is blocked for the write and a pending one taken back).
    bool send(const std::string& line) {
        if (in_ < 0) return false;
        const std::string l = line + "\n";
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        const ssize_t n = ::write(in_, l.data(), l.size());
        if (n < 0 && errno == EPIPE) {
            const timespec none{};
            (void)sigtimedwait(&pipeSet, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return n == static_cast<ssize_t>(l.size());
    }
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Waits up to `limit`; kills the process when it is still running then.
    ExitInfo wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (reaped_) return last_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        int st = 0;
        while (true) {
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                reaped_ = true;
                last_ = ExitInfo{false, -1, SIGKILL};
                return last_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reaped_ = true;
        last_.exited = true;
        if (WIFEXITED(st)) last_.status = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) last_.signal = WTERMSIG(st);
        return last_;
    }

    std::string out() const { return slurp(outPath_); }
    std::string err() const { return slurp(errPath_); }

    // Polls standard error until it contains `needle`, the process ends, or the limit passes.
    bool waitForErr(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (err().find(needle) != std::string::npos) return true;
            if (exitedAlready()) return err().find(needle) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The first complete line of standard output that matches pred and that no earlier call
    // returned; "" when none comes before the limit or the process ends.
    std::string waitForOutLine(const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const bool ended = exitedAlready();  // before the read: its last lines are in the file
            const std::string text = out();
            size_t index = 0;
            for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++index) {
                const std::string line = text.substr(at, nl - at);
                if (index >= outLineTaken_.size()) outLineTaken_.resize(index + 1, false);
                if (!outLineTaken_[index] && pred(line)) {
                    outLineTaken_[index] = true;
                    return line;
                }
            }
            if (ended || std::chrono::steady_clock::now() >= deadline) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Reaps the process if it has ended; true when it has.
    bool exitedAlready() {
        if (reaped_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        reaped_ = true;
        last_.exited = true;
        if (WIFEXITED(st)) last_.status = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) last_.signal = WTERMSIG(st);
        return true;
    }

private:
    static std::string tempName(const char* what) {
        static int counter = 0;
        return "/tmp/vgtest-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + what;
    }
    pid_t pid_ = -1;
    int in_ = -1;
    bool reaped_ = false;
    std::vector<bool> outLineTaken_;
    ExitInfo last_;
    std::string outPath_, errPath_;
};

inline bool isRoot() { return ::geteuid() == 0; }

// Runs a shell command and returns what it printed (both streams) exactly; the wait status
// goes to *status when asked for.
inline std::string shellOutput(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    if (status) *status = st;
    return out;
}

// As shellOutput, without trailing newlines.
inline std::string capture(const std::string& cmd) {
    std::string out = shellOutput(cmd);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// True when the shell command exits 0; its output is discarded.
inline bool succeeds(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace vgtest

namespace vgtest {

// A self-signed console certificate for localhost and 127.0.0.1, written as
// <dir>/console.crt and <dir>/console.key with the openssl command-line tool.
inline bool makeTestCertificate(const std::string& dir) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                            dir + "/console.key' -out '" + dir + "/console.crt' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace vgtest
