// Shared by the operations tests: a node namespace joined by a veth pair to an outside
// namespace (node 198.51.100.1, outside 198.51.100.2), the unit file's capability set, and
// metric samples as the reference Prometheus parser reads them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace vgtest::ops {

inline bool sh(const std::string& cmd) { return vgtest::succeeds(cmd); }

class VethNet {
public:
    explicit VethNet(const std::string& tag) {
        const std::string id = std::to_string(::getpid());
        node = "vg" + tag + "n-" + id;
        outside = "vg" + tag + "o-" + id;
        nodeIf = ("vg" + tag + id).substr(0, 15);
        good_ = sh("ip netns add " + node) && sh("ip netns add " + outside) &&
                sh("ip -n " + node + " link set lo up") && sh("ip -n " + outside + " link set lo up") &&
                sh("ip -n " + node + " link add " + nodeIf + " type veth peer name peer0 netns " + outside) &&
                sh("ip -n " + node + " addr add 198.51.100.1/24 dev " + nodeIf) &&
                sh("ip -n " + node + " link set " + nodeIf + " up") &&
                sh("ip -n " + outside + " addr add 198.51.100.2/24 dev peer0") &&
                sh("ip -n " + outside + " link set peer0 up");
    }
    ~VethNet() {
        for (const auto& ns : {node, outside})
            std::system(("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9; ip netns del " + ns + " 2>/dev/null").c_str());
    }
    bool good() const { return good_; }
    std::string inNode(const std::string& cmd) const { return "ip netns exec " + node + " " + cmd; }
    std::string inOutside(const std::string& cmd) const { return "ip netns exec " + outside + " " + cmd; }
    // One TCP connection from the outside to the node's port, closed at once.
    bool touch(int port) const { return sh(inOutside("nc -z -w 3 198.51.100.1 " + std::to_string(port))); }

    std::string node, outside, nodeIf;

private:
    bool good_ = false;
};

// The capabilities the unit grants (AmbientCapabilities=), lower case without "cap_", as
// setpriv wants them.
inline std::vector<std::string> unitCapabilities(const std::string& unitPath) {
    std::ifstream in(unitPath);
    std::string line;
    std::vector<std::string> caps;
    while (std::getline(in, line)) {
        const std::string key = "AmbientCapabilities=";
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream words(line.substr(key.size()));
        for (std::string w; words >> w;) {
            std::string c;
            for (char ch : w.substr(4)) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            caps.push_back(c);
        }
    }
    return caps;
}

// setpriv prefix: run as uid/gid with exactly these capabilities (ambient, inheritable and
// bounding set), no supplementary groups.
inline std::string setprivAs(int uid, const std::vector<std::string>& caps) {
    std::string list = "-all";
    for (const auto& c : caps) list += ",+" + c;
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups --inh-caps=" + list + " --ambient-caps=" + list + " --bounding-set=" + list + " -- ";
}

// Samples keyed "name{label=value,...}" as the reference parser (python3-prometheus-client)
// reads the text; ok is false when it does not parse.
struct Samples {
    bool ok = false;
    std::string error;
    std::map<std::string, double> values;
    double get(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? -1 : it->second;
    }
    double sumOf(const std::string& name) const {
        double total = 0;
        for (const auto& [k, v] : values)
            if (k.rfind(name + "{", 0) == 0) total += v;
        return total;
    }
};

inline Samples parseMetrics(const std::string& text) {
    Samples s;
    vgtest::TempDir tmp;
    vgtest::spit(tmp / "in.txt", text);
    int status = 0;
    const std::string out = vgtest::shellOutput(std::string(VG_SOURCE_DIR) + "/tests/e2e/ops/parse_metrics.py < " +
                                                    (tmp / "in.txt"),
                                                &status);
    if (status != 0) {
        s.error = out;
        return s;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        auto a = line.find('|'), b = line.rfind('|');
        if (a == std::string::npos || a == b) continue;
        s.values[line.substr(0, a) + "{" + line.substr(a + 1, b - a - 1) + "}"] = std::stod(line.substr(b + 1));
    }
    s.ok = true;
    return s;
}

}  // namespace vgtest::ops
