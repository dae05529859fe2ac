/*
 * Writes each log line to a settable descriptor, or hands it to a capture function, under one
 * mutex so lines never interleave; fatalLine logs and then exits at once.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace vg {
namespace {

// A function-local static, so the mutex exists whenever the first line is logged, whatever the
// order of static initialisation.
std::mutex& logMu() {
    static std::mutex mu;
    return mu;
}
int gFd = STDERR_FILENO;
std::function<void(const std::string&)>& captureSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

// Loops over partial writes and retries on EINTR; any other error drops the rest of the line.
void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failed log write
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace

std::string Logger::timestampPrefix() {
    time_t t = ::time(nullptr);
    struct tm lt {};
    ::localtime_r(&t, &lt);
    char buf[32];
    size_t n = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &lt);
    return std::string(buf, n);
}

void Logger::line(std::string_view msg) {
    std::string out = timestampPrefix();
    out.append(msg);
    std::lock_guard lk(logMu());
    // A capture receives the bare message, without the time prefix or the newline.
    if (captureSink()) {
        captureSink()(std::string(msg));
        return;
    }
    out.push_back('\n');
    writeAll(gFd, out);
}

void Logger::setOutputFd(int fd) {
    std::lock_guard lk(logMu());
    gFd = fd < 0 ? STDERR_FILENO : fd;
}

void Logger::setCapture(std::function<void(const std::string&)> sink) {
    std::lock_guard lk(logMu());
    captureSink() = std::move(sink);
}

void fatalLine(std::string_view msg) {
    Logger::line(msg);
    ::_exit(1);
}

}  // namespace vg
