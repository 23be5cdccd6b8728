// Names the calling thread for debuggers and process listings.
#pragma once

namespace velmo_system {

// Linux keeps 15 bytes of a name and refuses a longer one, so a longer name
// is cut there rather than lost.
void set_thread_name(const char* name) noexcept;

}  // namespace velmo_system
