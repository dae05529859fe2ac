// The cluster this node belongs to: free text kept in cluster.id in the state directory.
// Read on first use and, once non-empty, kept for the life of the process. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace vg {

class ClusterIdStore {
public:
    explicit ClusterIdStore(std::string path = "cluster.id");
    ~ClusterIdStore();
    ClusterIdStore(const ClusterIdStore&) = delete;
    ClusterIdStore& operator=(const ClusterIdStore&) = delete;

    // The current cluster ID, possibly empty ("unbound"). While it is empty a call reads the
    // file again unless a watch on its directory shows it unchanged since the last read; the
    // watch is looked at no more than once per kRecheck (a running node holds the state lock,
    // so only a hand-made file can appear, and it shows at most that late). It never
    // generates an ID.
    std::string GetOrGenerateClusterID();

    static constexpr std::chrono::milliseconds kRecheck{50};

    // Trims and stores the ID; writes it (mode 0600 when created) or, when empty, deletes the
    // file. Only a write error is returned.
    Status SetClusterID(const std::string& id);

private:
    // Empties the watch without waiting; true when the file may have changed. Under mu_.
    bool fileMayHaveChanged();

    std::mutex mu_;  // never held across the file read
    std::string path_;
    std::string name_;  // the file's name within its directory, as the watch reports it
    std::string current_;
    int watch_ = -1;  // inotify descriptor; -1: no watch, every unbound call reads
    std::chrono::steady_clock::time_point checkedAt_{};
    uint64_t changes_ = 1;  // the file has never been read
    uint64_t readAt_ = 0;   // changes_ when it was last read
};

}  // namespace vg
