// A small HTTP/1.1 server for the headless host: loopback only, one request
// per connection, bounded sizes and time-outs.
//
// Every connection runs on a thread of its own (at most kMaxConnections at
// once; more are closed at once). The handler may be called from several
// threads at the same time; it serialises what must be serialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmo_host {

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value, empty when absent.
    std::string header(const std::string& lower_name) const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::map<std::string, std::string> headers;
};

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr int kMaxConnections = 32;
inline constexpr int kIoTimeoutSeconds = 5;

class Server {
public:
    using Handler = std::function<Response(const Request&)>;

    // Binds 127.0.0.1 on a port the system picks; false with errno set when
    // that fails.
    bool listen();
    std::uint16_t port() const { return port_; }
    // Serves until `stop` is set (checked at least every 200 ms), then waits
    // for the connections still open.
    void serve(const Handler& handler, const std::atomic<bool>& stop);

private:
    void connection(int fd, const Handler& handler);
    static void drain(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> open_{0};
};

// The status line's reason phrase.
const char* reason_phrase(int status);

}  // namespace velmo_host
