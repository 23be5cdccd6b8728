/*
 * Returns the build's digest setting as a view of a string literal, valid for the whole run.
 */
#include "mic_engine/shipped_digest.hpp"

#ifndef VELMO_HQ_ARCHIVE_SHA256
#error "VELMO_HQ_ARCHIVE_SHA256 must be defined (empty when no archive ships)"
#endif

namespace velmo_system::mic_engine::detail {

std::string_view shipped_hq_digest() noexcept {
    return VELMO_HQ_ARCHIVE_SHA256;
}

}  // namespace velmo_system::mic_engine::detail
