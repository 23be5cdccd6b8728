// Body of the preparation thread "velmo-mic-hq-prep".
#pragma once

#include <memory>

#include "velmo_system/mic_pipeline.hpp"

namespace velmo_system::mic {

// Recycles returned slots and builds requested ones until depot->stop is
// set; wakes every 250 ms or when the depot's wake flag is raised.
void prep_loop(std::shared_ptr<HqDepot> depot, std::shared_ptr<MicShared> shared,
               testing::SlotBuilder builder);

}  // namespace velmo_system::mic
