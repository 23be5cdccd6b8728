// Any byte string given to the ZKR reader yields a model or a ModelError;
// an accepted model must also run through the processor.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "velmo_core/voice_mask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto model = velmo_core::VoiceMaskModel::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!model) {
        (void)velmo_core::debug_string(model.error());
        return 0;
    }
    velmo_core::VoiceMask vm(*model);
    std::vector<float> in(velmo_core::FRAME), out(velmo_core::FRAME);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    for (int f = 0; f < 2; ++f) {
        const float voice =
            vm.process_frame(std::span<const float, velmo_core::FRAME>(in.data(), in.size()),
                             std::span<float, velmo_core::FRAME>(out.data(), out.size()));
        if (!(voice >= 0.0f && voice <= 1.0f) && !std::isnan(voice)) __builtin_trap();
    }
    return 0;
}
