/*
 * Accepts loopback connections in one loop and gives each a detached thread, which reads a
 * request, calls the handler, sends the answer and drains the socket before closing it. listen()
 * must succeed before serve(), which polls the socket it opened and closes it at the end. The
 * threads borrow the server and the handler, so open_ counts them, both to cap their number and to
 * let serve() return only when the last one is done.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace velmo_host {
namespace {

std::string lower(std::string s) {
    // tolower is undefined for negative values, so each character passes through unsigned char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips the spaces and tabs HTTP allows around a header value; a value of nothing else becomes
// empty.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool is_loopback(const sockaddr_storage& peer) {
    if (peer.ss_family != AF_INET) return false;
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
}

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, so done marks where to go on. MSG_NOSIGNAL turns a
        // vanished client into an error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// With head_only the Content-Length still gives the full body's size while the body is left out,
// as HTTP wants for HEAD. Header names and values go out as they are, so they must hold no line
// breaks.
void reply(int fd, const Response& r, bool head_only = false) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) +
                      "\r\nContent-Type: " + r.content_type +
                      "\r\nContent-Length: " + std::to_string(r.body.size()) +
                      "\r\nConnection: close\r\nCache-Control: no-store"
                      "\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!head_only) out += r.body;
    send_all(fd, out);
}

// The text goes into the JSON unescaped, so it must hold no quotes or backslashes; the reason
// phrases passed here have none.
Response error(int status, const std::string& text) {
    Response r;
    r.status = status;
    r.body = "{\"error\":\"" + text + "\"}";
    return r;
}

// Reads one request; a status other than 0 answers a malformed one.
int read_request(int fd, Request& req) {
    std::string data;
    std::size_t header_end = std::string::npos;
    char buf[4096];
    while (header_end == std::string::npos) {
        if (data.size() > kMaxHeaderBytes) return 431;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;  // closed or timed out: nothing to answer
        data.append(buf, static_cast<std::size_t>(n));
        // Searches all the data each time, because the blank line may be split between two reads.
        header_end = data.find("\r\n\r\n");
    }
    // The check in the loop runs before a read, so the last read can still overshoot: 16384 bytes
    // pass it, 4096 more arrive, and a header ending at 20000 is caught here.
    if (header_end > kMaxHeaderBytes) return 431;

    std::size_t line_end = data.find("\r\n");
    const std::string request_line = data.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    // Splitting at the first and last space keeps any spaces between them in the target. In "GET
    // /a HTTP/1.1" they are at 3 and 6, which leaves "/a"; with a single space both are equal and
    // the request is refused.
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return 400;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = request_line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;

    // header_end is where the last header line's own line break starts, so the search below always
    // finds an end. Without headers pos is already past it and the loop does not run.
    std::size_t pos = line_end + 2;
    while (pos < header_end) {
        const std::size_t end = data.find("\r\n", pos);
        const std::string line = data.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return 400;
        const std::string name = lower(line.substr(0, colon));
        if (req.headers.count(name) != 0) return 400;  // no guessing which one counts
        req.headers[name] = trim(line.substr(colon + 1));
    }
    // Only Content-Length is understood; a chunked body would otherwise count as having length 0.
    if (req.headers.count("transfer-encoding") != 0) return 501;

    std::size_t length = 0;
    if (const auto it = req.headers.find("content-length"); it != req.headers.end()) {
        const std::string& v = it->second;
        // At most nine digits keep the value at 999999999 or less, so stoul can neither overflow
        // nor throw.
        if (v.empty() || v.size() > 9 ||
            !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return 400;
        }
        length = std::stoul(v);
        if (length > kMaxBodyBytes) return 413;
    }
    // The reads for the header may have brought in the start of the body, or all of it.
    req.body = data.substr(header_end + 4);
    if (req.body.size() > length) return 400;  // one request per connection
    while (req.body.size() < length) {
        // Never asks for more than the body still lacks; anything the client sends beyond it is
        // left for drain().
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - req.body.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        req.body.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string Request::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// Also supplies the error text for malformed requests. A status not listed still gets a phrase, so
// the status line stays complete.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

bool Server::listen() {
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (::listen(listen_fd_, 64) != 0) return false;
    socklen_t len = sizeof addr;
    // bind does not write the chosen port back into addr, so it has to be asked for.
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    port_ = ntohs(addr.sin_port);
    return true;
}

void Server::serve(const Handler& handler, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A time-out and an error, such as an interrupting signal, both lead back to the check of
        // stop.
        if (::poll(&p, 1, 200) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this loop raises open_, and the threads only lower it, so the limit cannot be
        // passed between this check and the increment.
        if (!is_loopback(peer) || open_.load() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        timeval tv{kIoTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Counted before the thread starts, so the wait at the end cannot miss one that has not
        // run yet.
        ++open_;
        try {
            std::thread([this, fd, &handler] {
                connection(fd, handler);
                drain(fd);
                ::close(fd);
                // Must be the thread's last step: once the count is 0, serve() may return and the
                // server and handler may go away.
                --open_;
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            // No thread exists to take the count back, and serve() would otherwise wait for it
            // forever.
            --open_;
        }
    }
    ::close(listen_fd_);
    // Connections end within their time-outs.
    while (open_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Server::connection(int fd, const Handler& handler) {
    Request req;
    const int bad = read_request(fd, req);
    // The client closed or timed out, so no answer is sent.
    if (bad < 0) return;
    if (bad > 0) {
        reply(fd, error(bad, reason_phrase(bad)));
        return;
    }
    reply(fd, handler(req), req.method == "HEAD");
}

void Server::drain(int fd) {
    // Closing with unread bytes would reset the connection and could throw
    // away the answer before the client reads it.
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    // Limits the drain to 81920 bytes, the largest header and body together, so a client that
    // keeps sending cannot hold the thread forever.
    std::size_t left = kMaxHeaderBytes + kMaxBodyBytes;
    while (left > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // min stops the unsigned count at 0; a plain subtraction could wrap round to a huge value.
        left -= std::min(left, static_cast<std::size_t>(n));
    }
}

}  // namespace velmo_host
