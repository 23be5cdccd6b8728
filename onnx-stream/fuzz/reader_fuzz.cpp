// Feeds arbitrary bytes through the reader and, when they parse, through
// typing with every input's first dimension as the streaming symbol, so
// malformed graphs are exercised beyond the wire format.
#include <cstdint>
#include <span>

#include "onnx_stream/onnx_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = onnx_stream::Model::from_bytes(std::span<const std::uint8_t>(data, size));
    if (!m) return 0;
    (void)m->describe();
    if (!m->declare_symbol("S")) return 0;
    for (std::size_t k = 0; k < 8; ++k) {
        onnx_stream::InputFact f{{onnx_stream::Dim::symbol(), onnx_stream::Dim::fixed(4)}};
        if (!m->set_input_fact(k, f)) break;
    }
    auto typed = std::move(*m).into_typed();
    if (!typed) return 0;
    auto simple = std::move(*typed).declutter();
    if (!simple) return 0;
    auto pulsed = std::move(*simple).into_pulsed(1);
    if (!pulsed) return 0;
    auto plan = std::move(*pulsed).into_plan();
    if (!plan) return 0;
    auto state = onnx_stream::State::create(*plan);
    return 0;
}
