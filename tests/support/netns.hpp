// A network namespace of the test's own, deleted when the object goes. Nodes under test run
// inside one so their ports are free and their traffic never leaves the machine.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vgtest {

class NetNs {
public:
    explicit NetNs(const std::string& prefix = "vgt") {
        static int counter = 0;
        name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        ok_ = std::system(("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up").c_str()) == 0;
    }
    ~NetNs() {
        if (ok_) std::system(("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9; ip netns del " + name_).c_str());
    }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // Command prefix that runs a program inside the namespace.
    std::string exec() const { return "ip netns exec " + name_ + " "; }

private:
    std::string name_;
    bool ok_ = false;
};

}  // namespace vgtest
