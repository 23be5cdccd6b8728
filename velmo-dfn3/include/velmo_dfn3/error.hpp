// The DFN3 engine's error: a message with the contexts added on the way up.
//
// Errors are plain values (see velmo/result.hpp). Building one allocates, so
// on the processing thread they appear only on the failure path; the
// processor adapter turns them into its fallback and drops them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "velmo/result.hpp"

namespace velmo_dfn3 {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer context ("config.ini", ...).
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // Outermost first: ["config.ini", "parse error on line 3"].
    const std::vector<std::string>& chain() const noexcept { return chain_; }
    // The innermost message, as the failing step wrote it.
    const std::string& cause() const noexcept { return chain_.back(); }
    // The whole chain joined by ": ", outermost first.
    std::string to_string() const {
        std::string out;
        for (const auto& part : chain_) {
            if (!out.empty()) out += ": ";
            out += part;
        }
        return out;
    }

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = velmo::Result<T, Error>;

}  // namespace velmo_dfn3
