// One writer per state directory. A running node, and each one-shot mode that writes state
// the node keeps in memory, holds an exclusive advisory lock (flock) on vellgrid.lock in the
// state directory for the rest of the process's life. The kernel drops the lock however the process ends (kill -9
// included), so a crashed node never leaves the directory locked; -check-config, which
// writes nothing, never takes it.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vg {

class StateLock {
public:
    static constexpr const char* kFileName = "vellgrid.lock";

    StateLock() = default;
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // Takes the lock without waiting. When another process holds it the error is the operator
    // text "State directory \"<dir>\" is in use by a running node ...; stop the node first".
    Status acquire(const std::string& stateDir);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace vg
