/*
 * Serves canned replies from one background thread, started by the constructor and joined by the
 * destructor. Each pass of its loop takes one connection, reads up to the blank line after the
 * header, looks the path up and sends the reply before it takes the next. The route table is
 * shared with the test thread under a mutex, so a test may change replies while the server runs.
 */
#pragma once
// A small HTTP/1.0 server on 127.0.0.1 for tests that fetch over HTTP (update feeds, downloads).

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kxtest {

// Each path answers with its status and body; any other with 404.
class LoopbackServer {
public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // The port in the zeroed address is 0, so the kernel chose a free one at bind; getsockname
        // reads back which.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // An idle loop sees the flag within its 50 ms poll. The socket is closed after the join
        // because the loop still polls it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    void set(const std::string& path, int status, std::string body) {
        std::lock_guard lock(mutex_);
        routes_[path] = {status, std::move(body)};
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                continue;
            }
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::size_t sp = request.find(' ');
            // For "GET /feed HTTP/1.0" the spaces are at 3 and 9, so 5 characters from position 4
            // give "/feed".
            const std::string path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
            std::pair<int, std::string> route{404, "not found"};
            {
                std::lock_guard lock(mutex_);
                if (routes_.count(path)) {
                    // Copied under the lock, so set() can replace the entry while this reply is
                    // being sent.
                    route = routes_[path];
                }
            }
            // Counted before the reply goes out, 404s included: a client that has its answer is
            // already in the count.
            ++requests_;
            const std::string response = "HTTP/1.0 " + std::to_string(route.first) +
                                         " X\r\nContent-Length: " + std::to_string(route.second.size()) +
                                         "\r\nConnection: close\r\n\r\n" + route.second;
            std::size_t sent = 0;
            while (sent < response.size()) {
                const ssize_t n = ::send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> routes_;
    std::thread thread_;
};

} // namespace kxtest
