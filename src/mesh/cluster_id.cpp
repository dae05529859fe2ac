#include "mesh/cluster_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace vg {

std::string ClusterIdStore::GetOrGenerateClusterID() {
    std::lock_guard lk(mu_);
    if (!current_.empty()) return current_;
    if (auto content = readFile(path_)) current_ = trimSpace(*content);
    return current_;
}

Status ClusterIdStore::SetClusterID(const std::string& id) {
    std::lock_guard lk(mu_);
    current_ = trimSpace(id);
    if (current_.empty()) {
        ::unlink(path_.c_str());  // a missing file is already the wanted state
        return {};
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error{pathError("open", path_, errno)};
    const std::string& s = current_;
    for (size_t off = 0; off < s.size();) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error{pathError("write", path_, err)};
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Error{pathError("close", path_, errno)};
    return {};
}

}  // namespace vg
