/*
 * Writes files atomically through an exclusively created temporary file that TempFile removes on
 * any early return, reads whole files, and cleans, splits and joins paths lexically in the manner
 * of Go's filepath. System failures become Errors of the form "step: text" through stepError and
 * errnoText, so messages share one wording.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/crypto.hpp"

namespace vg {

std::string errnoText(int err) {
    char buf[256];
    std::string out = ::strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
    // Lower-cases only the first letter: "No such file or directory" becomes "no such file or
    // directory".
    if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    return out;
}

namespace {

Error stepError(std::string_view step, int err) {
    std::string m(step);
    m += ": ";
    m += errnoText(err);
    return Error{std::move(m)};
}

// Closes the descriptor and removes the temporary name unless released after the rename.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // Closes the descriptor unless close() already ran, and unlinks the temporary name unless
    // release() cleared it.
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Closes now; the descriptor is gone whatever the outcome, as close(2) leaves it.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }
    // writeFileAtomic calls this only after a successful rename, so every earlier return removes
    // the temporary name.
    void release() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

// fsync of the directory makes the rename itself durable. Some file systems cannot sync a
// directory (EINVAL); there is nothing more to do on those.
Status syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return stepError("sync directory", errno);
    int rc = ::fsync(fd);
    // errno is saved before close(), which may overwrite it.
    int err = errno;
    ::close(fd);
    if (rc != 0 && err != EINVAL) return stepError("sync directory", err);
    return Status::ok();
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, std::string_view tmpPrefix) {
    const std::string dir = dirName(path);
    int fd = -1;
    std::string tmpPath;
    // Up to 16 names with a 12-hex-digit random suffix; O_EXCL refuses an existing file, and only
    // EEXIST leads to another try, any other error stops at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto suffix = randomBytes(6);
        if (!suffix) return wrapError("create temporary file", suffix.error());
        tmpPath = joinPath(dir, std::string(tmpPrefix) + hexEncode(*suffix));
        fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    // Reports errno from the last open, together with the last name tried.
    if (fd < 0) return stepError("create temporary file: open " + tmpPath, errno);
    TempFile tmp(fd, tmpPath);

    // The umask could only narrow 0600, but a pre-set default ACL could widen it.
    if (::fchmod(tmp.fd(), 0600) != 0) return stepError("chmod", errno);

    const char* p = data.data();
    size_t left = data.size();
    // write may take fewer bytes than asked or be interrupted; the loop resumes at p until all are
    // written.
    while (left > 0) {
        ssize_t n = ::write(tmp.fd(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return stepError("write", errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Contents are synced and the descriptor closed before the rename, so a close error still
    // fails the write and leaves path untouched.
    if (::fsync(tmp.fd()) != 0) return stepError("sync", errno);
    if (tmp.close() != 0) return stepError("close", errno);
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) return stepError("rename", errno);
    tmp.release();
    return syncDir(dir);
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return stepError("open " + path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        // Reads 64 KiB at a time until read returns 0, retrying on EINTR.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return stepError("read " + path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string cleanPath(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // ".." cancels the previous element unless that is itself "..": "a/../.." becomes
            // "..".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);  // ".." above a relative start is kept
            }
            continue;  // ".." above the root is the root
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // Everything cancelled, as in "a/..", gives ".".
    return out.empty() ? "." : out;
}

std::string dirName(std::string_view p) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash is kept so a root-level path keeps its root: "/a" gives "/", "a/b/c" gives "a/b".
    return cleanPath(p.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return cleanPath(p);
    std::vector<char> buf(4096);
    // The buffer starts at 4096 bytes and doubles while getcwd reports ERANGE.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return stepError("getwd", errno);
        buf.resize(buf.size() * 2);
    }
    return joinPath(buf.data(), p);
}

std::string joinPath(std::string_view a, std::string_view b) {
    // Empty parts are ignored, and two empty parts give "" rather than "."; joinPath("/tmp",
    // "x/../y") gives "/tmp/y".
    if (a.empty() && b.empty()) return "";
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string s(a);
    s += '/';
    s += b;
    return cleanPath(s);
}

}  // namespace vg
