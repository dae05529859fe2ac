#include "core/state_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace vg {

StateLock::~StateLock() {
    if (fd_ >= 0) ::close(fd_);
}

Status StateLock::acquire(const std::string& stateDir) {
    if (fd_ >= 0) return {};
    const std::string path = joinPath(stateDir, kFileName);
    // Read-only and readable by all (the directory itself is private): flock needs no write
    // access, so a lock file left by a one-shot run as root still locks for the service user.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return Error{"Cannot lock state directory " + goQuote(stateDir) + ": " + pathError("open", path, errno)};
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Error{"State directory " + goQuote(stateDir) + " is in use by a running node (it holds " + path +
                         "); stop the node first"};
        return Error{"Cannot lock state directory " + goQuote(stateDir) + ": " + pathError("flock", path, err)};
    }
    fd_ = fd;
    return {};
}

}  // namespace vg
