// The two requests of the update component on libcurl: the feed (a small
// document, bounded as a whole by a time-out) and the download (to a file,
// bounded by a connect time-out and a low-speed limit, never as a whole).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "updater/updater.hpp"
#include "velmo/result.hpp"

namespace updater::http {

// An address the component may request: https, or with `loopback_http`
// plain http to 127.0.0.1. None when accepted, else why not.
std::optional<std::string> refuse_address(const std::string& url, bool loopback_http);

struct Fetched {
    long status = 0;
    std::string body;
};

// GET `url` into memory, at most `max_bytes` of body. A transport failure
// (no connection, time-out, TLS) is an error text; any HTTP status is a
// value.
velmo::Result<Fetched, std::string> fetch(const std::string& url, const Settings& settings,
                                          std::size_t max_bytes);

// GET `url` into `file` (created anew), calling `progress.chunk` for every
// received piece. Any status but 2xx is an error.
velmo::Result<void, std::string> download(const std::string& url, const Settings& settings,
                                          const std::filesystem::path& file,
                                          const Progress& progress);

}  // namespace updater::http
