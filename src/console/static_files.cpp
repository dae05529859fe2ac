/*
 * Serves requests under "/static/" by turning the path into a name relative to the static root,
 * opening it through openBeneath so that path resolution stays inside that directory, and
 * answering with the whole file and a Content-Type chosen from its extension. serve refuses a
 * wrong prefix, an empty name, a NUL byte or a ".." segment before touching the disk. It then
 * opens the root, then the file, checks the file with fstat and reads it into the body. Every
 * failure answers with the same 404 text, so a missing file looks no different from a refused one.
 */
#include "console/static_files.hpp"

#include <fcntl.h>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "console/responses.hpp"
#include "util/text.hpp"

namespace vg::console {
namespace {

constexpr std::string_view kPrefix = "/static/";
// 64 << 20 is 67,108,864 bytes (64 MiB); a larger file gets 404 rather than being read into
// memory.
constexpr off_t kMaxFileBytes = 64 << 20;

// Owns one descriptor and closes it when it goes out of scope, so each early return in serve
// releases what was opened. A negative value from a failed open is held but never closed. Copying
// is deleted so that two owners never close the same number.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens name (relative, no "..") beneath dirFd; symlinks may not resolve outside it. The open
// never blocks: opening a FIFO for reading would otherwise wait for a writer, holding the
// connection's thread (a device could do as much). Whatever it is, the caller's fstat decides.
int openBeneath(int dirFd, const std::string& root, const std::string& name) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
    // Only ENOSYS triggers the fallback below. Any other openat2 failure, such as a path refused
    // for leaving the directory, is returned as is.
    if (fd >= 0 || errno != ENOSYS) return fd;
    // Kernels before 5.6 (and some sandboxes) lack openat2: resolve every link first and
    // accept only a result inside the resolved root.
    char rootReal[PATH_MAX], fileReal[PATH_MAX];
    if (!::realpath(root.c_str(), rootReal)) return -1;
    if (!::realpath((root + "/" + name).c_str(), fileReal)) return -1;
    const std::string prefix = std::string(rootReal) + "/";
    // The trailing slash in prefix keeps a sibling such as /srv/webx/a from passing for the root
    // /srv/web.
    if (std::string_view(fileReal).substr(0, prefix.size()) != prefix) return -1;
    // fileReal was fully resolved by realpath, so O_NOFOLLOW makes the open fail if its last
    // component is a symbolic link when the open runs.
    return ::open(fileReal, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
}

void notFound(net::HttpResponse& res) { writeError(res, 404, "404 page not found"); }

}  // namespace

std::string chooseStaticDir() {
    struct stat st{};
    // Any entry that stat succeeds on counts, whether or not it is a directory; otherwise the
    // relative "web" is used.
    return ::stat("/usr/share/vellgrid/web", &st) == 0 ? "/usr/share/vellgrid/web" : "web";
}

std::string contentTypeFor(std::string_view name) {
    // The table is searched in order and the first suffix match wins. "App.CSS" lowers to
    // "app.css" and gets text/css, while "x.woff2" skips ".woff" because it does not end with it.
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".css", "text/css; charset=utf-8"},        {".js", "text/javascript; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},      {".htm", "text/html; charset=utf-8"},
        {".json", "application/json"},              {".svg", "image/svg+xml"},
        {".png", "image/png"},                      {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},                    {".gif", "image/gif"},
        {".ico", "image/vnd.microsoft.icon"},       {".webp", "image/webp"},
        {".woff", "font/woff"},                     {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},      {".map", "application/json"},
    };
    const std::string lower = toLower(name);
    for (const auto& [ext, type] : types)
        if (lower.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

void StaticFiles::serve(const net::HttpRequest& req, net::HttpResponse& res) const {
    // Both the path and its raw form must begin with the prefix.
    if (!req.path.starts_with(kPrefix) || !req.rawPath.starts_with(kPrefix)) return notFound(res);
    const std::string name = req.path.substr(kPrefix.size());
    if (name.empty() || name.find('\0') != std::string::npos) return notFound(res);
    // "a/../b" splits into "a", "..", "b" and is refused; a segment such as "..." or "a.." is
    // allowed.
    for (const auto& seg : splitString(name, '/'))
        if (seg == "..") return notFound(res);

    // O_PATH opens the directory only as an anchor for the relative lookup in openBeneath.
    Fd dir(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return notFound(res);
    std::string rel = name;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) return notFound(res);
    Fd file(openBeneath(dir.get(), root_, rel));
    if (file.get() < 0) return notFound(res);
    struct stat st{};
    // Only regular files pass. A FIFO, socket, device or directory, opened without blocking, is
    // never read.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return notFound(res);

    std::string body(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = ::read(file.get(), body.data() + got, body.size() - got);
        // End of file (zero) or an error stops the loop. The resize below keeps only the bytes
        // read, so a file that shrank after fstat is sent short instead of padded with NULs.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    body.resize(got);
    res.status = 200;
    res.setHeader("Content-Type", contentTypeFor(rel));
    res.body = std::move(body);
}

}  // namespace vg::console
