/*
 * Header lookups scan the list in order and compare names with equalFold, so the first match wins
 * and repeated names are all kept. A response can either replace every header of a name or append
 * one more.
 */
#include "net/http_types.hpp"

#include "util/text.hpp"

namespace vg::net {

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (equalFold(h.first, name)) return true;
    return false;
}

std::vector<std::string> HttpRequest::headerValues(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) out.push_back(v);
    return out;
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
    // Removing every match before appending also moves the header to the end of the list. For
    // example, with [A, B, Set-Cookie], setHeader("a", v) leaves [B, Set-Cookie, a].
    std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::addHeader(std::string_view name, std::string value) {
    headers.emplace_back(std::string(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return {};
}

}  // namespace vg::net
