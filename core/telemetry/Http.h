#pragma once
// One synchronous HTTP request over libcurl, for the usage-event upload and the update feed. TLS
// peer and host are verified, redirects are followed only when asked (and then only to https), and
// only https is spoken, except plain http to this machine's loopback address (what tests run
// against).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrelux::http {

inline constexpr std::size_t kMaxResponseBody = 262144;
inline constexpr const char* kUserAgent = "Kestrelux";

struct Request {
    std::string url;
    std::string body;                 // empty: no body
    std::vector<std::string> headers; // "Content-Type: application/json"
    int32_t timeoutMs = 10000;
    int32_t connectTimeoutMs = 5000;
    // Asked while the request runs (at least about once a second); true ends it early.
    std::function<bool()> cancelled;
    // Redirects followed (each only to https); 0 never follows one.
    int32_t maxRedirects = 0;
    // Bytes of the body kept; what comes beyond is read and dropped, and `truncated` is set.
    std::size_t maxBodyBytes = kMaxResponseBody;
    // When set, the body goes here instead of into `Response::body`, chunk by chunk; false ends the
    // transfer with an error. `maxBodyBytes` does not apply.
    std::function<bool(const char* data, std::size_t size)> bodySink;
};

struct Response {
    long status = 0;        // the HTTP status; 0 when no response was received
    std::string body;       // at most the first maxBodyBytes bytes
    std::string error;      // empty on success
    bool truncated = false; // the body was longer than maxBodyBytes
};

// Never throws for network errors: the outcome is the status and the error text.
Response perform(const Request& request);
Response postJson(const std::string& url, const std::string& body, int32_t timeoutMs = 10000,
                  std::function<bool()> cancelled = {});

// https to any host, or http to 127.0.0.1, localhost or [::1].
bool isAllowedUrl(const std::string& url);

} // namespace kestrelux::http
