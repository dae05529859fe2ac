// The process-wide logger: one line per message, prefixed with the local date and time as
// "YYYY/MM/DD HH:MM:SS ". Messages carry their own bracketed area tag; there are no levels.
//
// Thread-safe: each line is written with a single write(2) under a mutex, so lines from
// different tasks never interleave.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace vg {

class Logger {
public:
    // Writes one line (a trailing newline is added; embedded newlines are kept as they are).
    static void line(std::string_view msg);

    // Sends every further line to fd (not owned; must stay open). -1 restores standard error.
    static void setOutputFd(int fd);

    // Tests capture lines instead of writing them. An empty function restores normal output.
    static void setCapture(std::function<void(const std::string&)> sink);

    // The prefix for the current local time, e.g. "2026/12/15 11:39:08 ".
    static std::string timestampPrefix();
};

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    Logger::line(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with status 1, without any clean-up (start-up failures).
[[noreturn]] void fatalLine(std::string_view msg);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
    fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vg
