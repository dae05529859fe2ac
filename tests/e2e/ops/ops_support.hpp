// Shared by the operations tests: a touch across the node's bridge, the unit file's capability
// set, and metric samples as the reference Prometheus parser reads them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/node_bridge.hpp"
#include "support/subprocess.hpp"

namespace vgtest::ops {

inline bool sh(const std::string& cmd) { return vgtest::succeeds(cmd); }

using vgtest::NodeBridge;

// One TCP connection from the bridge's outside to node 0's port, closed at once.
inline bool touch(const NodeBridge& net, int port) {
    return sh(net.inOutside("nc -z -w 3 " + NodeBridge::nodeAddr(0) + " " + std::to_string(port)));
}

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

// The value of a plain "Key=value" line of the unit; "" when absent.
inline std::string unitSetting(const std::string& unitPath, const std::string& key) {
    std::ifstream in(unitPath);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// prlimit prefix giving a command the unit's real-time priority limit; "" when the unit sets
// none, or when this machine cannot raise the limit (root without CAP_SYS_RESOURCE, as in
// some containers), where the node then runs at normal priority.
inline std::string unitLimits(const std::string& unitPath) {
    const std::string rtprio = unitSetting(unitPath, "LimitRTPRIO");
    if (rtprio.empty()) return "";
    const std::string prefix = "prlimit --rtprio=" + rtprio + " ";
    return vgtest::succeeds(prefix + "true") ? prefix : "";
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
