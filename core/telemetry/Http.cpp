/*
 * Runs one blocking HTTP exchange on a fresh curl handle per call and reports the outcome in a
 * Response. The URL is checked before curl is touched; then one callback collects or forwards the
 * body and another lets the caller cancel. A transport failure leaves status 0 with an error text,
 * whereas an HTTP error such as 503 sets the status and leaves the error empty. Calls share
 * nothing here but the one-time libcurl setup.
 */
#include "core/telemetry/Http.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <mutex>

namespace kestrelux::http {

namespace {

std::once_flag g_curlInit;

struct BodyTarget {
    Response* response;
    const Request* request;
};

// Curl takes a return value other than the chunk's size as a write error and ends the transfer.
// Exceptions from the sink are caught because they must not unwind through curl's C code.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* target = static_cast<BodyTarget*>(user);
    const size_t n = size * count;
    if (target->request->bodySink) {
        try {
            return target->request->bodySink(data, n) ? n : 0; // 0 ends the transfer
        } catch (...) {
            return 0;
        }
    }
    Response* response = target->response;
    const std::size_t limit = target->request->maxBodyBytes;
    // The min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes held,
    // room is 2, so a 5-byte chunk adds 2 bytes and sets truncated.
    const std::size_t room = limit - std::min(limit, response->body.size());
    response->body.append(data, std::min(n, room));
    if (n > room) {
        response->truncated = true;
    }
    return n; // everything is consumed, even what is not kept
}

// Nonzero makes curl abort; a predicate that throws counts as a cancellation.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    try {
        return (*cancelled)() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

// Only the text is lowercased, so the prefix must be given in lower case.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isAllowedUrl(const std::string& url) {
    if (startsWithNoCase(url, "https://")) {
        // The scheme alone is 8 characters, so this asks for something after it.
        return url.size() > 8;
    }
    if (!startsWithNoCase(url, "http://")) {
        return false;
    }
    const std::string rest = url.substr(7);
    for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
        // The character after the host must end it: "localhost:8080" passes, while
        // "localhost.example.com" fails on the dot.
        if (startsWithNoCase(rest, host) &&
            (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/')) {
            return true;
        }
    }
    return false;
}

Response perform(const Request& request) {
    Response response;
    if (!isAllowedUrl(request.url)) {
        response.error = "refused: only https, or http to this machine";
        return response;
    }
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.error = "curl_easy_init failed";
        return response;
    }
    struct curl_slist* headers = nullptr;
    for (const auto& line : request.headers) {
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    if (headers) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (!request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Curl keeps this pointer without copying, so the request's body must stay unchanged until
        // the transfer ends. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    BodyTarget target{&response, &request};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
    // Keeps curl from using signals for timeouts, which matters when transfers run on a background
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.maxRedirects > 0) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (request.cancelled) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.cancelled);
        // Curl's progress callback is off by default, and without this the cancel predicate would
        // not be asked.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        response.error = curl_easy_strerror(rc);
    } else {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
    }
    // Curl uses the header list without copying it, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

Response postJson(const std::string& url, const std::string& body, int32_t timeoutMs,
                  std::function<bool()> cancelled) {
    Request request;
    request.url = url;
    request.body = body;
    request.headers = {"Content-Type: application/json"};
    request.timeoutMs = timeoutMs;
    request.connectTimeoutMs = 5000;
    request.cancelled = std::move(cancelled);
    return perform(request);
}

} // namespace kestrelux::http
