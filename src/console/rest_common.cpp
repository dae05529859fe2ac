/*
 * Implements the guards and body decoders that the REST handlers call before acting. Each require
 * function writes its own 401, 405 or 403 answer and returns false, so a handler stops at the
 * first failure. decodeBodyObject reads only the first JSON value and gives nullopt on any
 * problem, while decodeWholeBody needs one whole document and returns an error text. Both read a
 * null body as an empty object and refuse a leading byte-order mark.
 */
#include "console/rest_common.hpp"

#include "console/auth.hpp"
#include "console/responses.hpp"
#include "detect/enforcement_mode.hpp"
#include "util/ip.hpp"

namespace vg::console {

bool requireToken(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    // The config is read on each call, so a changed admin_token applies from the next request.
    if (adminTokenOK(req, ctx.config->get()->admin_token)) return true;
    writeError(res, 401, "unauthorized");
    return false;
}

bool requirePost(const net::HttpRequest& req, net::HttpResponse& res) {
    if (req.method == "POST") return true;
    writeError(res, 405, "method not allowed");
    return false;
}

bool requireOrigin(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (isOriginAllowed(req, ctx.config->get()->bind_ip)) return true;
    writeError(res, 403, "forbidden");
    return false;
}

namespace {

// The JSON reader skips a leading UTF-8 byte-order mark; JSON text must not start with one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::optional<nlohmann::json> decodeBodyObject(const net::HttpRequest& req) {
    // Refused here because the reader would otherwise skip the mark and accept the body.
    if (req.bodyTooLarge || std::string_view(req.body).starts_with(kByteOrderMark)) return std::nullopt;
    nlohmann::json j;
    // With exceptions off, a syntax error makes sax_parse return false instead of throwing.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(j, false);
    const auto replaced = withReplacementCharacters(req.body);
    // When withReplacementCharacters returns nothing, the body is parsed as received.
    const std::string_view text = replaced ? std::string_view(*replaced) : std::string_view(req.body);
    // Not strict: the first value is decoded and whatever follows it is not looked at.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
    if (!ok || j.is_discarded()) return std::nullopt;
    // A literal null body reads as an empty object, so every key then reads as absent.
    if (j.is_null()) return nlohmann::json::object();
    if (!j.is_object()) return std::nullopt;
    return j;
}

Result<nlohmann::json> decodeWholeBody(const net::HttpRequest& req) {
    if (req.bodyTooLarge) return Error{"http: request body too large"};
    if (std::string_view(req.body).starts_with(kByteOrderMark))
        return Error{"invalid character '\u00ef' looking for beginning of value"};
    auto j = parseJson(req.body);
    if (!j) return j.error();
    if (j->is_null()) return nlohmann::json::object();
    if (!j->is_object()) return Error{"body is a JSON " + std::string(jsonKindName(*j)) + ", not an object"};
    return j;
}

std::string cleanAddress(std::string_view raw) { return normalizeIPKey(sanitizeIPStr(raw)); }

std::chrono::seconds modeBanDuration(int mode) {
    switch (mode) {
        case kTestMode: return std::chrono::seconds(60);
        case kEnforceMode: return std::chrono::hours(5);
        case kLockdownMode: return std::chrono::hours(24);
        default: return std::chrono::minutes(5);
    }
}

int currentMode(const RestContext& ctx) { return ctx.node->mode(); }

}  // namespace vg::console
