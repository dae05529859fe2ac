// Plain request and response records handed between the HTTPS server and its handlers, so
// handler code never needs the Beast headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vg::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;      // as sent, e.g. "GET"
    std::string target;      // request target as sent, e.g. "/api/events.csv?limit=5"
    std::string path;        // percent-decoded path of the target
    std::string rawPath;     // the path still escaped, as sent
    std::string rawQuery;    // text after '?', without it; "" when none
    HeaderList headers;      // in arrival order
    std::string body;        // complete body, or the part read before the cap was passed
    bool bodyTooLarge = false;  // the body was longer than the route's cap
    std::string remoteAddr;  // "ip:port" of the peer
    std::string peerCertificatePem;  // verified client certificate (mutual TLS), else ""

    // Value of the first header with this name (case-insensitive); "" when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string> headerValues(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;

    // Replaces every header with this name (case-insensitive) by one with this value.
    void setHeader(std::string_view name, std::string value);
    // Adds a header line even when one of that name exists (Set-Cookie).
    void addHeader(std::string_view name, std::string value);
    std::string header(std::string_view name) const;
};

}  // namespace vg::net
