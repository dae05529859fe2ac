// The cluster this node belongs to: free text kept in cluster.id in the state directory.
// Read on first use and, once non-empty, kept for the life of the process. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "util/error.hpp"

namespace vg {

class ClusterIdStore {
public:
    explicit ClusterIdStore(std::string path = "cluster.id") : path_(std::move(path)) {}

    // The current cluster ID, possibly empty ("unbound"). While it is empty every call reads
    // the file again; it never generates one.
    std::string GetOrGenerateClusterID();

    // Trims and stores the ID; writes it (mode 0600 when created) or, when empty, deletes the
    // file. Only a write error is returned.
    Status SetClusterID(const std::string& id);

private:
    std::mutex mu_;
    std::string path_;
    std::string current_;
};

}  // namespace vg
