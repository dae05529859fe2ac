/*
 * Makes one blocking HTTP call over a fresh libcurl easy handle. A CallState shared by the body,
 * header and progress callbacks collects the answer, enforces the body limit and watches the abort
 * flag. Transport failures are turned into one error text that names the method and URL.
 */
#include "exchange/exchange_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace vg {
namespace {

void globalInit() {
    // libcurl's global setup runs once per process, even with several threads calling at once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
    ExchangeHttpOutcome* out;
    size_t maxBody;
    bool overflow = false;
    const std::atomic<bool>* abort;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<CallState*>(user);
    const size_t len = size * n;
    // Returning less than len makes libcurl stop the transfer with a write error; the overflow
    // flag later replaces that message.
    if (st->out->body.size() + len > st->maxBody) {
        st->overflow = true;
        return 0;
    }
    st->out->body.append(data, len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* st = static_cast<CallState*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    // A new status line (after a redirect or a 100 Continue) starts a new header set.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        st->out->headers.clear();
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    // Names are stored lower-cased; a repeated header keeps its last value.
    std::string name = toLower(trimSpace(line.substr(0, colon)));
    if (!name.empty()) st->out->headers[std::move(name)] = trimSpace(line.substr(colon + 1));
    return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* st = static_cast<CallState*>(user);
    // A nonzero return aborts the transfer, and curl_easy_perform then returns
    // CURLE_ABORTED_BY_CALLBACK.
    return st->abort && st->abort->load() ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

ExchangeHttpOutcome exchangeHttpCall(const ExchangeHttpRequest& req, const ExchangeHttpSettings& limits,
                                     const std::atomic<bool>* abort) {
    globalInit();
    ExchangeHttpOutcome out;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        out.error = Error{"exchange client: cannot create HTTP handle"};
        return out;
    }
    CURL* h = curl.get();
    CallState st{&out, limits.maxBody, false, abort};
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        // On failure the append returns null; the list stays as it was and the header is dropped.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& [k, v] : req.headers) addHeader(k + ": " + v);
    // libcurl would otherwise add its own form content type and an Expect header.
    bool hasContentType = false;
    for (const auto& [k, v] : req.headers) hasContentType |= equalFold(k, "Content-Type");
    if (!hasContentType) addHeader("Content-Type:");
    addHeader("Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
    // No connection is reused or kept, matching one handle per call.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!limits.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    // Progress reporting must be on, or the abort callback never runs.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        // libcurl does not copy the body here, so req must outlive curl_easy_perform, which it
        // does.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    } else if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    // The code is read even on failure, so status can be nonzero when headers arrived before the
    // error.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    out.status = static_cast<int>(code);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // Overflow and then cancellation override libcurl's own message, so a cancel during an
        // oversize body reads "request cancelled".
        if (st.overflow) why = "answer body larger than " + std::to_string(limits.maxBody) + " bytes";
        if (rc == CURLE_ABORTED_BY_CALLBACK) why = "request cancelled";
        out.error = Error{req.method + " " + req.url + ": " + why};
    }
    return out;
}

}  // namespace vg
