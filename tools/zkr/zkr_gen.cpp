// zkr-gen: writes a valid ZKR model file of any version and feature set,
// with seeded random weights or a preset that makes the output predictable.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "velmo_core/voice_mask.hpp"
#include "velmo_core/zkr.hpp"

namespace {

// Arguments fill a ModelSpec, the version's required parts are added, and only then are tensors
// made from it, since their set and shapes follow the spec. A preset then overwrites some of them
// in place. The finished bytes are loaded with VoiceMaskModel before the output file is opened, so
// a rejected model leaves an existing file alone. Exit code 2 means bad arguments, 1 a rejected
// model or a failed write.
constexpr const char* kUsage =
    "usage: zkr-gen [--version N] [--hidden H] [--layers L] [--local C,K] [--df D,O]\n"
    "               [--stable] [--long] [--cues B,T] [--gain G] [--seed S]\n"
    "               [--preset random|mask-one|mask-zero|df-pass] OUT.zkr\n"
    "Parts a version requires are added when not given: version 2 a local\n"
    "encoder (4,3), 3 a deep filter (16,2), 4 the stabilised stack, 5 the long window.\n";

// The whole text must be a number: "12x" stops at the x and fails, as do empty text, a sign and a
// value too large. After "12x" out already holds 12, so callers must look at the result.
bool parse_size(std::string_view s, std::size_t& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits at the first comma, so "4,3" gives 4 and 3, while "4,3,2" fails because "3,2" is not a
// number.
bool parse_pair(std::string_view s, std::size_t& a, std::size_t& b) {
    const auto comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    return parse_size(s.substr(0, comma), a) && parse_size(s.substr(comma + 1), b);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmo_core;
    zkr::ModelSpec spec;
    std::uint64_t seed = 1;
    std::string preset = "random";
    std::string out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        const std::string_view value = has_value ? argv[i + 1] : "";
        bool ok = true;
        std::size_t n = 0, m = 0;
        // The two flags without a value are tested before has_value, so they also work as the last
        // argument.
        if (arg == "--stable") {
            spec.stable = true;
        } else if (arg == "--long") {
            spec.long_window = true;
        } else if (!arg.starts_with("--")) {
            // Options and the output path may come in any order; of several bare words the last
            // one wins.
            out = arg;
        } else if (!has_value) {
            ok = false;
        } else {
            // Steps over the value, which would otherwise be taken as the output path on the next
            // round.
            ++i;
            if (arg == "--version") {
                ok = parse_size(value, n) && n >= 1 && n <= 6;
                spec.version = static_cast<int>(n);
            } else if (arg == "--hidden") {
                ok = parse_size(value, spec.hidden);
            } else if (arg == "--layers") {
                ok = parse_size(value, spec.layers);
            } else if (arg == "--local") {
                ok = parse_pair(value, spec.local_channels, spec.local_kernel);
            } else if (arg == "--df") {
                ok = parse_pair(value, spec.df_bins, spec.df_order);
            } else if (arg == "--cues") {
                // The bounds keep the division valid and each width at least 1.
                ok = parse_pair(value, n, m) && n >= 1 && n <= 481;
                if (ok) {
                    spec.cues = true;
                    spec.cue_taps = m;
                    spec.cue_widths.assign(n, static_cast<std::uint32_t>(481 / n));
                    // The last width takes the remainder so the sum is 481: with 5 cues, 481 / 5
                    // gives five widths of 96, and the last becomes 97.
                    spec.cue_widths.back() += static_cast<std::uint32_t>(481 % n);
                }
            } else if (arg == "--gain") {
                // std::stof throws on text that is no number and on values out of range; both end
                // in the usage message.
                try {
                    spec.output_gain = std::stof(std::string(value));
                } catch (...) {
                    ok = false;
                }
            } else if (arg == "--seed") {
                // Read through n because std::uint64_t and std::size_t can be different types, and
                // parse_size takes a reference to the latter.
                ok = parse_size(value, n);
                seed = n;
            } else if (arg == "--preset") {
                preset = value;
            } else {
                ok = false;
            }
        }
        if (!ok) {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (out.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    // Zero means not given, so sizes from the command line are kept; each of these lines applies
    // to its one version and adds nothing to later ones.
    if (spec.version == 2 && spec.local_channels == 0)
        spec.local_channels = 4, spec.local_kernel = 3;
    if (spec.version == 3 && spec.df_bins == 0) spec.df_bins = 16, spec.df_order = 2;
    if (spec.version == 4) spec.stable = true;
    if (spec.version == 5) spec.long_window = true;
    auto tensors = zkr::model_tensors(spec, seed);
    // Presets: the mask saturates at exactly 1 or 0 (a logit of +-100), and
    // "df-pass" silences the mask while the deep filter's first tap passes
    // every filtered bin through unchanged.
    if (preset == "mask-one" || preset == "mask-zero" || preset == "df-pass") {
        // With zero weights the output no longer depends on the input, only on the bias set next;
        // df-pass shares the -100 case with mask-zero.
        zkr::fill(tensors, "out_proj.weight", 0.0f);
        zkr::fill(tensors, "out_proj.bias", preset == "mask-one" ? 100.0f : -100.0f);
        zkr::fill(tensors, "local_out.weight", 0.0f);
        zkr::fill(tensors, "local_out.bias", 0.0f);
        if (preset == "df-pass") {
            zkr::Tensor* b = zkr::find(tensors, "df_out.bias");
            // Without filter bins there is no such tensor to set, so the preset cannot be
            // honoured.
            if (b == nullptr) {
                std::fputs("zkr-gen: df-pass needs --df\n", stderr);
                return 2;
            }
            zkr::fill(tensors, "df_out.weight", 0.0f);
            std::fill(b->values.begin(), b->values.end(), 0.0f);
            // With 16 bins this sets indices 0, 2, up to 30 to 1 and leaves the rest at zero; it
            // relies on the first tap's values coming first, two for each bin.
            for (std::size_t k = 0; k < spec.df_bins; ++k) b->values[2 * k] = 1.0f;
        }
    } else if (preset != "random") {
        std::fputs(kUsage, stderr);
        return 2;
    }

    const auto bytes = zkr::write(zkr::header_for(spec), tensors);
    // Loading the bytes with the model's own reader catches a spec that parsed well but makes no
    // usable model.
    auto check = VoiceMaskModel::from_bytes(bytes);
    if (!check) {
        std::fprintf(stderr, "model: %s\n", debug_string(check.error()).c_str());
        return 1;
    }
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened is caught here too, because write then fails on the stream.
    if (!file) {
        std::fprintf(stderr, "zkr-gen: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
