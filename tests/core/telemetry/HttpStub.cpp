/*
 * Answers HTTP requests on the loopback address with statuses and bodies chosen by a test, and
 * keeps what it received. The constructor binds a socket and starts a thread whose loop accepts a
 * connection, has it served and closes it. Serving reads one full request, records it and picks
 * its answer under the mutex, then sends the answer or stays silent. The test's thread changes the
 * answers and reads the records under that same mutex. Waits on sockets last 20 ms at a time so
 * that the stop flag set by the destructor is soon noticed.
 */
#include "tests/core/telemetry/HttpStub.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kxtest {

namespace {

std::string lower(std::string s) {
    for (char& c : s) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // A client that has hung up would otherwise raise SIGPIPE and end the test process; with
        // this flag send just returns an error.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        // send may accept only part of the data, so the next pass continues from the first unsent
        // byte.
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

HttpStub::HttpStub() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        throw std::runtime_error("HttpStub: socket failed");
    }
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so stubs running side by side do not collide.
    // getsockname then reads back the choice for url().
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("HttpStub: bind/listen failed");
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts last because it uses listenFd_ at once.
    thread_ = std::thread([this] { run(); });
}

HttpStub::~HttpStub() {
    stop_.store(true);
    // The join comes before the close, so the thread cannot poll a descriptor that is already
    // closed or reused.
    thread_.join();
    ::close(listenFd_);
}

std::string HttpStub::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpStub::setDefaultStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultStatus_ = status;
}

void HttpStub::queueStatuses(std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    // New statuses go behind those still waiting: queueing {500, 200} twice answers 500, 200, 500,
    // 200.
    queued_.insert(queued_.end(), statuses.begin(), statuses.end());
}

void HttpStub::setHang(bool hang) {
    std::lock_guard<std::mutex> lock(mutex_);
    hang_ = hang;
}

void HttpStub::setResponseBody(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    responseBody_ = std::move(body);
}

void HttpStub::setExtraResponseHeaders(std::string lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    extraHeaders_ = std::move(lines);
}

std::vector<HttpStub::Received> HttpStub::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned, so the test can inspect it while the thread records further requests.
    return received_;
}

std::size_t HttpStub::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

void HttpStub::run() {
    while (!stop_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Serving happens on this thread, so a connection held open by hang keeps later clients
        // waiting in the listen backlog.
        serve(fd);
        ::close(fd);
    }
}

void HttpStub::serve(int fd) {
    std::string data;
    Received req;
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    bool continueSent = false;
    char buf[65536];
    // Read the request: headers, then Content-Length bytes of body.
    while (!stop_.load()) {
        // The 4 is the blank-line marker itself: with headerEnd at 60 and a 10-byte body, reading
        // stops once 74 bytes are in.
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            // A client that closes early is dropped before the record is made, so a request cut
            // short this way does not count.
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
        // The search covers everything received so far, so a marker split over two reads is still
        // found; once it is set, the headers are not parsed again.
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::size_t lineEnd = data.find("\r\n");
            const std::string requestLine = data.substr(0, lineEnd);
            const auto sp1 = requestLine.find(' ');
            const auto sp2 = requestLine.find(' ', sp1 + 1);
            req.method = requestLine.substr(0, sp1);
            // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the path starts at 5 and is 2
            // characters long.
            req.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
            std::size_t pos = lineEnd + 2;
            while (pos < headerEnd) {
                const std::size_t end = data.find("\r\n", pos);
                const std::string line = data.substr(pos, end - pos);
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    while (!value.empty() && value.front() == ' ') {
                        value.erase(0, 1);
                    }
                    // Lower-case names make the lookups below work whatever case the client sent;
                    // a repeated header keeps its last value.
                    req.headers[lower(line.substr(0, colon))] = value;
                }
                pos = end + 2;
            }
            if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
                contentLength = std::stoul(it->second);
            }
            if (auto it = req.headers.find("expect"); it != req.headers.end() && !continueSent) {
                // Some clients, libcurl among them, hold back a large body until this interim
                // reply arrives or a timeout passes.
                sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                continueSent = true;
            }
        }
    }
    if (headerEnd == std::string::npos) {
        return;
    }
    req.body = data.substr(headerEnd + 4, contentLength);
    int status = 200;
    bool hang = false;
    std::string body;
    std::string extra;
    {
        // Recording and choosing the answer share one lock, and it is released before the slow
        // part so the test can still call in during a hang.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(req);
        hang = hang_;
        if (!queued_.empty()) {
            // This runs for a hung request too, so it uses up a queued status without sending it.
            status = queued_.front();
            queued_.pop_front();
        } else {
            status = defaultStatus_;
        }
        body = responseBody_;
        extra = extraHeaders_;
    }
    if (hang) {
        // Say nothing until the client hangs up (or the stub ends).
        while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            // Incoming bytes are read and thrown away; a result of 0 or less means the client has
            // gone.
            if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf, sizeof(buf), 0) <= 0) {
                return;
            }
        }
        return;
    }
    const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                 " Stub\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n" + extra + "\r\n" + body;
    sendAll(fd, response);
}

} // namespace kxtest
