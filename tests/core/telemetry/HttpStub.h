#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for upload tests: one thread, one connection at a time.
// Each request is recorded; the answer is the next queued status (else the default status), or
// no answer at all while "hang" is set (the connection stays open until the client gives up).

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kxtest {

class HttpStub {
public:
    struct Received {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
    };

    HttpStub();
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/functions/v1/funnel") const;

    void setDefaultStatus(int status);
    void queueStatuses(std::vector<int> statuses);
    void setHang(bool hang);
    void setResponseBody(std::string body);
    void setExtraResponseHeaders(std::string lines); // each line ends in \r\n

    std::vector<Received> requests() const;
    std::size_t requestCount() const;

private:
    void run();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    int defaultStatus_ = 200;
    std::deque<int> queued_;
    bool hang_ = false;
    std::string responseBody_ = "{}";
    std::string extraHeaders_;
    std::vector<Received> received_;
    std::thread thread_;
};

} // namespace kxtest
