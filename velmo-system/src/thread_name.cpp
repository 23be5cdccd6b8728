/*
 * Sets the name as given and, when that call fails, retries with its first 15 bytes.
 */
#include "thread_name.hpp"

#include <pthread.h>

#include <string>

namespace velmo_system {

void set_thread_name(const char* name) noexcept {
    if (pthread_setname_np(pthread_self(), name) == 0) return;
    const std::string cut = std::string(name).substr(0, 15);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace velmo_system
