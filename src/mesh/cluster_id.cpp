/*
 * Keeps the cluster ID as trimmed text in a file and caches it in memory. The constructor splits
 * the path into directory and file name and puts a non-blocking inotify watch on the directory,
 * which fileMayHaveChanged drains. GetOrGenerateClusterID uses the counters changes_ and readAt_
 * so that, while the ID is empty, the file is read again only after the watch reported an event
 * for it (or on each recheck when there is no watch). SetClusterID updates the cache first and
 * then writes or removes the file.
 */
#include "mesh/cluster_id.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace vg {

ClusterIdStore::ClusterIdStore(std::string path) : path_(std::move(path)) {
    const auto slash = path_.rfind('/');
    // Examples: "cluster.id" watches ".", "/cluster.id" watches "/", and "/var/lib/vg/cluster.id"
    // watches "/var/lib/vg".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0) return;
    // The directory is watched rather than the file, so creation, replacement by rename and
    // deletion of the file are all reported; IN_ONLYDIR makes the watch fail when the path is not
    // a directory.
    constexpr uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(watch_, dir.c_str(), mask) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

ClusterIdStore::~ClusterIdStore() {
    if (watch_ >= 0) ::close(watch_);
}

bool ClusterIdStore::fileMayHaveChanged() {
    if (watch_ < 0) return true;
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(watch_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so an empty queue ends the drain (read fails with
        // EAGAIN); changed covers every event read before that.
        if (n <= 0) return changed;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Names are NUL-padded; a lost queue or a moved or deleted directory means anything.
            const bool aboutFile = ev->len > 0 && name_ == ev->name;
            if (aboutFile || (ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) changed = true;
            // Each record is the fixed header plus len bytes of padded name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

std::string ClusterIdStore::GetOrGenerateClusterID() {
    uint64_t at;
    {
        std::lock_guard lk(mu_);
        if (!current_.empty()) return current_;
        const auto now = std::chrono::steady_clock::now();
        // Example: with kRecheck at 50 ms and calls 10 ms apart, the watch is drained on about
        // every fifth call; the other calls return the cached empty ID with no I/O.
        if (now - checkedAt_ >= kRecheck) {
            if (fileMayHaveChanged()) ++changes_;
            checkedAt_ = now;
        }
        if (readAt_ == changes_) return current_;
        // Snapshot of changes_ taken under the lock, so a change counted during the unlocked read
        // below stays unread.
        at = changes_;
    }
    auto content = readFile(path_);
    std::lock_guard lk(mu_);
    if (!current_.empty()) return current_;  // set meanwhile
    if (content) current_ = trimSpace(*content);
    // readAt_ only moves forward: a concurrent caller holding an older snapshot must not mark a
    // newer change as read. Initially changes_ is 1 and readAt_ 0, so the first call reads.
    if (at > readAt_) readAt_ = at;
    return current_;
}

Status ClusterIdStore::SetClusterID(const std::string& id) {
    std::lock_guard lk(mu_);
    // The cache is set before any file work, so later calls return the new ID even when the write
    // below fails.
    current_ = trimSpace(id);
    if (current_.empty()) {
        ::unlink(path_.c_str());  // a missing file is already the wanted state
        return {};
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error{pathError("open", path_, errno)};
    const std::string& s = current_;
    // Loops over short writes and retries writes interrupted by signals.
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
