// A small HTTP server on 127.0.0.1 for tests of network clients: answers
// each path with a scripted reply, counts requests, and can leave out the
// length, answer late or stall half-way. One request per connection.
//
//   test_http::LocalServer server;
//   server.set("/feed.json", test_http::Route::ok("{}"));
//   fetch(server.url("/feed.json"));
//   EXPECT_EQ(server.requests("/feed.json"), 1);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_http {

// One scripted answer. The defaults give an empty 200 with its length, sent at once. The modifiers
// below change a temporary and hand it on, so a call can read Route::ok("abc").late(50ms).
struct Route {
    int status = 200;
    std::string body;
    // When false, the client learns where the body ends from the closing of the connection.
    bool content_length = true;
    // Sends this many bytes of the body, then nothing for `stall_for` (none:
    // until the server goes), then the rest.
    std::optional<std::size_t> stall_after;
    // Read only when `stall_after` is set.
    std::optional<std::chrono::milliseconds> stall_for;
    std::chrono::milliseconds delay{0};  // before the reply

    static Route reply(int status, std::string body = {}) {
        Route r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Route ok(std::string body) { return reply(200, std::move(body)); }
    // The result refers to the temporary it was called on: pass it on or copy it within the same
    // statement.
    Route&& without_length() && {
        content_length = false;
        return std::move(*this);
    }
    // With body "abcdef", stalled(2, 50ms) announces a length of 6, sends "ab", waits 50 ms and
    // sends "cdef".
    Route&& stalled(std::size_t after,
                    std::optional<std::chrono::milliseconds> pause = std::nullopt) && {
        stall_after = after;
        stall_for = pause;
        return std::move(*this);
    }
    Route&& late(std::chrono::milliseconds by) && {
        delay = by;
        return std::move(*this);
    }
};

class LocalServer {
public:
    LocalServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the system for a free one; getsockname then writes the chosen port
        // back into `a`.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    // The order matters. Once the accepting thread has been joined, no connection can be added and
    // nothing polls `fd_`. The connection threads are joined outside the lock, because serve()
    // takes the same mutex to look up its route.
    ~LocalServer() {
        stop_.store(true);
        accepter_.join();
        ::close(fd_);
        std::vector<std::thread> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(connections_);
        }
        for (auto& t : open) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void set(const std::string& path, Route route) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    // Counts requests for unscripted paths too. The count rises before the reply is sent, so a
    // client that holds its reply finds its request counted.
    int requests(const std::string& path) const {
        std::lock_guard lock(mutex_);
        const auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }

private:
    void accept_loop() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop notice `stop_` when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // Sleeps in 5 ms steps so that shutdown can cut a long delay short. False means the server is
    // stopping; a zero wait returns true without looking at `stop_`.
    bool wait_or_stop(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stop_.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    bool send_all(int c, const char* data, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a client that has hung up into a failed send; a SIGPIPE would end
            // the test program. send may take part of the data, hence the loop.
            const ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int c) {
        std::string head;
        char buf[4096];
        // The blank line may arrive split over two reads, so the whole head is searched again. The
        // size bound ends a head that has no blank line.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (stop_.load()) break;
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, giving the 10 characters
        // "/feed.json". A query string stays part of the path.
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            ::close(c);
            return;
        }
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Route route = Route::reply(404, "not found");
        {
            std::lock_guard lock(mutex_);
            ++counts_[path];
            // The route is copied under the lock, so a long delay or stall does not block set(),
            // requests() or other connections.
            if (const auto it = routes_.find(path); it != routes_.end()) route = it->second;
        }
        if (wait_or_stop(route.delay)) {
            std::string reply = "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\n";
            if (route.content_length) {
                // The full size even when the body stalls, so the client knows that bytes are
                // still due.
                reply += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
            }
            reply += "Connection: close\r\n\r\n";
            // A stall point beyond the end is cut to the body's size: all of it is sent, and the
            // connection still stalls before closing.
            const std::size_t first = std::min(route.body.size(),
                                               route.stall_after.value_or(route.body.size()));
            reply.append(route.body, 0, first);
            if (send_all(c, reply.data(), reply.size()) && route.stall_after) {
                if (!route.stall_for) {
                    while (wait_or_stop(std::chrono::milliseconds(20))) {
                    }
                } else if (wait_or_stop(*route.stall_for)) {
                    (void)send_all(c, route.body.data() + first, route.body.size() - first);
                }
            }
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    // Guards `connections_`, `routes_` and `counts_`, which the test's thread and the server's
    // threads share.
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::map<std::string, Route> routes_;
    std::map<std::string, int> counts_;
};

}  // namespace test_http
