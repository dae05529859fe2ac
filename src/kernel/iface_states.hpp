// Filter mode per interface name: "enforce" (attached), "off" (not attached), or empty when
// never set. Read by console views on every refresh, written rarely, hence a reader-writer lock.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vg {

using IfaceMode = std::string;

class IfaceStates {
public:
    IfaceMode get(const std::string& name) const {
        std::shared_lock lk(ifaceStatesMu);
        auto it = states_.find(name);
        return it == states_.end() ? IfaceMode{} : it->second;
    }
    void set(const std::string& name, const IfaceMode& mode) {
        std::unique_lock lk(ifaceStatesMu);
        states_[name] = mode;
    }

private:
    mutable std::shared_mutex ifaceStatesMu;
    std::map<std::string, IfaceMode> states_;
};

}  // namespace vg
