// Static files under "/static/", served from one directory and never from outside it: ".."
// segments (plain or percent-encoded) are refused, and the file is opened with the kernel
// resolving the path beneath the directory, so symbolic links cannot lead out of it either.
#pragma once

#include <string>

#include "net/http_types.hpp"

namespace vg::console {

// "/usr/share/vellgrid/web" when it exists, otherwise "web" (relative to the working directory).
std::string chooseStaticDir();

class StaticFiles {
public:
    explicit StaticFiles(std::string root) : root_(std::move(root)) {}
    // Handler for the "/static/" subtree. Regular files only (a FIFO, socket or device is
    // never read, and opening one never waits); anything else is 404.
    void serve(const net::HttpRequest& req, net::HttpResponse& res) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// Content-Type for a file name by its extension.
std::string contentTypeFor(std::string_view name);

}  // namespace vg::console
