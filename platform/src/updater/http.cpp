/*
 * Fetches the update feed into memory and the update itself into a file; libcurl runs each
 * transfer on the calling thread. Both requests start from make_easy, which sets the shared
 * limits, and then add their own time limits and a write callback with its sink. A callback stops
 * a transfer by returning 0, which libcurl reports as a general write error, so it first records
 * the cause as a flag in the sink. fetch and download therefore look at those flags before the
 * libcurl code. Neither calls refuse_address, so checking an address first is up to the caller.
 */
#include "updater/http.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace updater::http {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;

// curl_global_init is not guaranteed to be thread-safe, so the first request runs it while any
// others wait here.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Empty when libcurl cannot supply the part, which then matches no scheme or host in
// refuse_address. libcurl allocates the text, so it is copied and released with curl_free.
std::string part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// Settings every request shares: the accepted protocols (redirects only
// ever to https), no signals (we run on worker threads), TLS checked.
Easy make_easy(const std::string& url, const Settings& settings, char* error_buffer) {
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) return easy;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, settings.loopback_http ? "https,http" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl keeps this pointer and writes through it, so the buffer must outlive the handle.
    // Both callers declare the buffer first, so the handle is destroyed before it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // curl_easy_setopt is variadic and converts nothing, so a numeric option has to arrive as a
    // long.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
    const std::string agent = "velmo/" + settings.current_version;
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
    return easy;
}

std::string failure_text(CURLcode code, const char* error_buffer) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return detail;
}

struct MemorySink {
    std::string body;
    std::size_t max = 0;
    bool too_large = false;
};

// Checks the limit before appending, so the body never exceeds max. With max 10 and 8 bytes held,
// a piece of 2 is taken and a piece of 3 is refused.
std::size_t to_memory(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<MemorySink*>(user);
    const std::size_t len = size * n;
    if (sink->body.size() + len > sink->max) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, len);
    return len;
}

// Borrows the file, handle and progress from download, which keeps them alive during the transfer.
// The three flags tell apart the reasons for which to_file stops.
struct FileSink {
    FILE* file = nullptr;
    CURL* easy = nullptr;
    const Progress* progress = nullptr;
    std::uint64_t received = 0;
    std::uint64_t max = 0;
    bool too_large = false;
    bool write_failed = false;
    bool bad_status = false;
};

std::size_t to_file(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<FileSink*>(user);
    const std::size_t len = size * n;
    // An error page is not the update: stop before writing or counting it.
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        sink->bad_status = true;
        return 0;
    }
    if (sink->received + len > sink->max) {
        sink->too_large = true;
        return 0;
    }
    if (std::fwrite(data, 1, len, sink->file) != len) {
        sink->write_failed = true;
        return 0;
    }
    sink->received += len;
    if (sink->progress->chunk) {
        // The total stays negative when the server sends no length, and the callback then gets
        // nullopt instead of a size.
        curl_off_t total = -1;
        curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        sink->progress->chunk(len, total >= 0 ? std::optional<std::uint64_t>(
                                                    static_cast<std::uint64_t>(total))
                                              : std::nullopt);
    }
    return len;
}

}  // namespace

std::optional<std::string> refuse_address(const std::string& url, bool loopback_http) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    // With no flags set, libcurl does not guess a scheme, so "example.org/feed" fails here.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return "\"" + url + "\" is not an address";
    }
    const std::string scheme = part(u.get(), CURLUPART_SCHEME);
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && loopback_http && part(u.get(), CURLUPART_HOST) == "127.0.0.1") {
        return std::nullopt;
    }
    return "\"" + url + "\" is not an https address";
}

velmo::Result<Fetched, std::string> fetch(const std::string& url, const Settings& settings,
                                          std::size_t max_bytes) {
    char error_buffer[CURL_ERROR_SIZE] = {};
    Easy easy = make_easy(url, settings, error_buffer);
    if (!easy) return velmo::Err(std::string("the network library did not start"));
    MemorySink sink;
    sink.max = max_bytes;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(settings.feed_timeout.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_memory);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(c);
    Fetched out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // Must come before the check of code: stopping in to_memory also makes the transfer fail, and
    // an oversized body would be reported as a transport error.
    if (sink.too_large) {
        out.body.clear();  // not a feed: let the caller call it invalid
        return out;
    }
    if (code != CURLE_OK) return velmo::Err(failure_text(code, error_buffer));
    out.body = std::move(sink.body);
    return out;
}

velmo::Result<void, std::string> download(const std::string& url, const Settings& settings,
                                          const std::filesystem::path& file,
                                          const Progress& progress) {
    char error_buffer[CURL_ERROR_SIZE] = {};
    Easy easy = make_easy(url, settings, error_buffer);
    if (!easy) return velmo::Err(std::string("the network library did not start"));
    // The "x" makes fopen fail if the file already exists, so nothing is overwritten. A failed
    // download leaves its partial file behind, and a retry with the same path is refused until
    // that is removed.
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wbx"), std::fclose);
    if (!out) return velmo::Err("cannot write " + file.string());
    FileSink sink;
    sink.file = out.get();
    sink.easy = easy.get();
    sink.progress = &progress;
    sink.max = settings.max_download_bytes;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_window.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An error answer without a body never reaches to_file, hence the second test. It requires
    // CURLE_OK because a failed connection leaves status 0 and should give libcurl's own text
    // instead.
    if (sink.bad_status || (code == CURLE_OK && (status < 200 || status >= 300))) {
        return velmo::Err("the update server answered HTTP " + std::to_string(status));
    }
    if (sink.too_large) return velmo::Err(std::string("the update is larger than allowed"));
    if (sink.write_failed) return velmo::Err("cannot write " + file.string());
    if (code != CURLE_OK) return velmo::Err(failure_text(code, error_buffer));
    // fwrite may only have filled the stdio buffer, so a full disk can first show up here. The
    // deleter discards the result of fclose.
    if (std::fflush(out.get()) != 0) return velmo::Err("cannot write " + file.string());
    return {};
}

}  // namespace updater::http
