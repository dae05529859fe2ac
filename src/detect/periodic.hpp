// The loop shared by the periodic workers: the first run one period after start, then every
// period, until the shutdown signal.
#pragma once

#include <chrono>

#include "core/shutdown.hpp"

namespace vg {

template <class Rep, class Period, class Fn>
void runEvery(const ShutdownSignal& shutdown, std::chrono::duration<Rep, Period> period, Fn&& fn) {
    while (!shutdown.waitFor(period)) fn();
}

}  // namespace vg
