// The ZKR reader: every check and its message, in order, on files made by the
// writer and then broken on purpose; valid files of every version and
// version 6 combination.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include <unistd.h>

#include "velmo_core/voice_mask.hpp"
#include "velmo_core/zkr.hpp"

namespace velmo_core {
namespace {

using zkr::Header;
using zkr::ModelSpec;
using zkr::Tensor;

// Turns a load into one string, so that the tests can compare success, the kind of error and its
// text in a single step.
std::string outcome(const std::vector<std::uint8_t>& bytes) {
    auto r = VoiceMaskModel::from_bytes(bytes);
    return r ? std::string("ok") : debug_string(r.error());
}

void set_meta(std::vector<Tensor>& t, std::size_t index, float value) {
    // Edits a value and leaves the shape alone. The index must exist in the meta of that version,
    // or at() throws: version 1 holds only five values.
    zkr::find(t, "meta")->values.at(index) = value;
}

// One row of the reader table. A valid file is generated from spec, edit breaks it, and expected
// is the full text that outcome must return.
struct Case {
    const char* label;
    ModelSpec spec;
    // Runs on the finished header and tensors just before they are written, so it can make files
    // that no ModelSpec describes.
    std::function<void(Header&, std::vector<Tensor>&)> edit;
    std::string expected;
};

// The smallest network of each version that the reader accepts. Versions 2 to 5 each require their
// own part (local encoder, deep filter, stabilised stack, long window), so it is switched on here;
// versions 1 and 6 need nothing extra.
ModelSpec spec_v(int version) {
    ModelSpec s;
    s.version = version;
    s.hidden = 4;
    s.layers = 2;
    if (version == 2) s.local_channels = 2;
    if (version == 3) s.df_bins = 3, s.df_order = 2;
    if (version == 4) s.stable = true;
    if (version == 5) s.long_window = true;
    return s;
}

ModelSpec spec_cues() {
    ModelSpec s = spec_v(6);
    s.cues = true;
    // Two bands that cover the 481 bins exactly. The cue rows below change one of these numbers at
    // a time.
    s.cue_widths = {200, 281};
    s.cue_taps = 3;
    return s;
}

const auto kNoEdit = [](Header&, std::vector<Tensor>&) {};

// Rows address meta by position: 0 bins, 1 hidden size, 2 layers, 3 n_fft, 4 hop, 5 local
// channels, 6 local kernel, 7 deep-filter bins, 8 deep-filter order, 9 stable flag, 10 long-window
// flag. Later versions have longer metas, so an index is usable only in versions that reach it. A
// row that breaks two rules also fixes which check comes first.
std::vector<Case> reader_cases() {
    const std::string wants =
        "Unsupported(\"model wants n_fft=960 hop=480 bins=480; engine is 960/480/481\")";
    return {
        {"valid v1", spec_v(1), kNoEdit, "ok"},
        {"meta missing", spec_v(1), [](Header&, auto& t) { zkr::remove(t, "meta"); },
         "MissingTensor(\"meta\")"},
        {"meta wrong length", spec_v(1),
         [](Header&, auto& t) {
             // Values and dims grow together, from five to six, so the record itself stays
             // readable and only the length check can object.
             auto* m = zkr::find(t, "meta");
             m->values.push_back(0);
             m->dims = {6};
         },
         "BadShape(\"meta\")"},
        {"meta two-dimensional", spec_v(1),
         [](Header&, auto& t) {
             // There are still five values, so only the number of dimensions is wrong.
             zkr::find(t, "meta")->dims = {1, 5};
         },
         "BadShape(\"meta\")"},
        {"meta fraction", spec_v(1), [](Header&, auto& t) { set_meta(t, 2, 1.5f); },
         "BadShape(\"meta\")"},
        {"meta negative", spec_v(3), [](Header&, auto& t) { set_meta(t, 8, -1.0f); },
         "BadShape(\"meta\")"},
        {"meta infinite", spec_v(1),
         [](Header&, auto& t) { set_meta(t, 1, std::numeric_limits<float>::infinity()); },
         "BadShape(\"meta\")"},
        {"meta NaN", spec_v(1),
         [](Header&, auto& t) { set_meta(t, 4, std::numeric_limits<float>::quiet_NaN()); },
         "BadShape(\"meta\")"},
        {"meta negative zero", spec_v(4), [](Header&, auto& t) { set_meta(t, 7, -0.0f); }, "ok"},
        {"hidden 0", spec_v(1), [](Header&, auto& t) { set_meta(t, 1, 0); },
         "Unsupported(\"hidden/layer count\")"},
        {"hidden 2049", spec_v(1), [](Header&, auto& t) { set_meta(t, 1, 2049); },
         "Unsupported(\"hidden/layer count\")"},
        {"layers 9", spec_v(1), [](Header&, auto& t) { set_meta(t, 2, 9); },
         "Unsupported(\"hidden/layer count\")"},
        {"layers 0", spec_v(1), [](Header&, auto& t) { set_meta(t, 2, 0); },
         "Unsupported(\"hidden/layer count\")"},
        {"bins 480", spec_v(1), [](Header&, auto& t) { set_meta(t, 0, 480); }, wants},
        {"hop 240", spec_v(1), [](Header&, auto& t) { set_meta(t, 4, 240); },
         "Unsupported(\"model wants n_fft=960 hop=240 bins=481; engine is 960/480/481\")"},
        {"huge n_fft saturates", spec_v(1), [](Header&, auto& t) { set_meta(t, 3, 1e30f); },
         "Unsupported(\"model wants n_fft=18446744073709551615 hop=480 bins=481; engine is "
         "960/480/481\")"},
        {"v6 stable flag 2", spec_v(6), [](Header&, auto& t) { set_meta(t, 9, 2); },
         "BadShape(\"meta\")"},
        {"v6 long flag 2", spec_v(6), [](Header&, auto& t) { set_meta(t, 10, 2); },
         "BadShape(\"meta\")"},
        {"v5 with local encoder", spec_v(5), [](Header&, auto& t) { set_meta(t, 5, 2); },
         "Unsupported(\"the long window does not combine with the local encoder\")"},
        {"v6 cues with long window", spec_cues(), [](Header&, auto& t) { set_meta(t, 10, 1); },
         "Unsupported(\"near-talker cues do not combine with the local encoder or the long "
         "window\")"},
        {"v6 cues with local encoder", spec_cues(), [](Header&, auto& t) { set_meta(t, 5, 2); },
         "Unsupported(\"near-talker cues do not combine with the local encoder or the long "
         "window\")"},
        {"v6 long window with local encoder", spec_v(6),
         [](Header&, auto& t) {
             // Both parts are switched on without cues, so the message is the one for the long
             // window and not the one for the cues.
             set_meta(t, 5, 2);
             set_meta(t, 10, 1);
         },
         "Unsupported(\"the long window does not combine with the local encoder\")"},
        {"local kernel 4", spec_v(2), [](Header&, auto& t) { set_meta(t, 6, 4); },
         "Unsupported(\"local encoder dimensions\")"},
        {"local kernel 33", spec_v(2), [](Header&, auto& t) { set_meta(t, 6, 33); },
         "Unsupported(\"local encoder dimensions\")"},
        {"local channels 65", spec_v(2), [](Header&, auto& t) { set_meta(t, 5, 65); },
         "Unsupported(\"local encoder dimensions\")"},
        {"v2 without local encoder", spec_v(2), [](Header&, auto& t) { set_meta(t, 5, 0); },
         "Unsupported(\"ZKR2 needs a local encoder\")"},
        {"v3 stray local tensor", spec_v(3),
         [](Header&, auto& t) {
             // Version 3 knows the local encoder but has it switched off here, so a tensor of that
             // family is refused. Version 1, in the next row, ignores the same tensor.
             t.push_back({"local_conv.weight", {1}, {0.0f}});
         },
         "Unsupported(\"local tensors need local_channels > 0\")"},
        {"v1 ignores local tensor", spec_v(1),
         [](Header&, auto& t) {
             t.push_back({"local_conv.weight", {1}, {0.0f}});
         },
         "ok"},
        {"local tensor wrong shape", spec_v(2),
         [](Header&, auto& t) {
             // The values are resized to 2 * 2 * 3 = 12 to match the new dims. Otherwise the
             // records after this one would be read from the wrong place.
             auto* w = zkr::find(t, "local_mix.weight");
             w->dims = {2, 2, 3};
             w->values.resize(12);
         },
         "BadShape(\"local_mix.weight\")"},
        {"local tensor missing", spec_v(2),
         [](Header&, auto& t) { zkr::remove(t, "local_out.bias"); },
         "MissingTensor(\"local_out.bias\")"},
        {"v3 without deep filter", spec_v(3), [](Header&, auto& t) { set_meta(t, 7, 0); },
         "Unsupported(\"deep filter dimensions\")"},
        {"df bins 482", spec_v(3), [](Header&, auto& t) { set_meta(t, 7, 482); },
         "Unsupported(\"deep filter dimensions\")"},
        {"df order 9", spec_v(3), [](Header&, auto& t) { set_meta(t, 8, 9); },
         "Unsupported(\"deep filter dimensions\")"},
        {"v4 stray df tensor", spec_v(4),
         [](Header&, auto& t) {
             // Version 4 may carry a deep filter, but this spec has none, so the leftover tensor
             // is an error.
             t.push_back({"df_out.bias", {1}, {0.0f}});
         },
         "Unsupported(\"deep-filter tensors need ZKR3 with df_bins > 0\")"},
        {"v1 stray df tensor", spec_v(1),
         [](Header&, auto& t) {
             // No part of the network uses this name, so the df_ prefix alone is enough for
             // refusal. This holds even in version 1, which lets a stray local tensor pass.
             t.push_back({"df_x", {1}, {0.0f}});
         },
         "Unsupported(\"deep-filter tensors need ZKR3 with df_bins > 0\")"},
        {"v4 without stable flag", spec_v(4), [](Header&, auto& t) { set_meta(t, 9, 0); },
         "Unsupported(\"ZKR4 needs the stabilised-stack flag\")"},
        {"v5 without long flag", spec_v(5), [](Header&, auto& t) { set_meta(t, 10, 0); },
         "Unsupported(\"ZKR5 needs the long-window flag\")"},
        {"v5 stable flag 3 means no stack", spec_v(5), [](Header&, auto& t) { set_meta(t, 9, 3); },
         "ok"},
        {"stable norm missing", spec_v(4),
         [](Header&, auto& t) { zkr::remove(t, "ln_layers.1.bias"); },
         "MissingTensor(\"ln_layers.1.bias\")"},
        {"stable out_ln missing", spec_v(4),
         [](Header&, auto& t) { zkr::remove(t, "out_ln.weight"); },
         "MissingTensor(\"out_ln.weight\")"},
        {"long norm wrong length", spec_v(5),
         [](Header&, auto& t) {
             // One short of the 961 bins that the long window adds.
             auto* n = zkr::find(t, "in_norm2.bias");
             n->dims = {960};
             n->values.resize(960);
         },
         "BadShape(\"in_norm2.bias\")"},
        {"v6 cues without cue_meta", spec_cues(),
         [](Header&, auto& t) { zkr::remove(t, "cue_meta"); }, "MissingTensor(\"cue_meta\")"},
        {"cue_meta length 3", spec_cues(),
         [](Header&, auto& t) {
             // cue_meta holds four values: bands, taps, clamp and floor. Cutting it to three drops
             // the floor.
             auto* m = zkr::find(t, "cue_meta");
             m->dims = {3};
             m->values.resize(3);
         },
         "BadShape(\"cue_meta\")"},
        {"cue bands 0", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_meta")->values[0] = 0; },
         "BadShape(\"cue_meta\")"},
        {"cue taps 2.5", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_meta")->values[1] = 2.5f; },
         "BadShape(\"cue_meta\")"},
        {"cue bands 65", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_meta")->values[0] = 65; },
         "Unsupported(\"near-cue dimensions\")"},
        {"cue taps 1001", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_meta")->values[1] = 1001; },
         "Unsupported(\"near-cue dimensions\")"},
        {"cue clamp 0", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_meta")->values[2] = 0; },
         "Unsupported(\"near-cue dimensions\")"},
        {"cue floor infinite", spec_cues(),
         [](Header&, auto& t) {
             // An infinite floor is reported as an unsupported dimension, while an infinite value
             // in meta is a bad shape.
             zkr::find(t, "cue_meta")->values[3] = std::numeric_limits<float>::infinity();
         },
         "Unsupported(\"near-cue dimensions\")"},
        {"cue widths sum 480", spec_cues(),
         [](Header&, auto& t) {
             // 200 + 280 = 480, one bin short. The next row is one bin over, so the sum has to be
             // exactly 481.
             zkr::find(t, "cue_band_widths")->values = {200, 280};
         },
         "BadShape(\"cue_band_widths\")"},
        {"cue widths sum 482", spec_cues(),
         [](Header&, auto& t) {
             zkr::find(t, "cue_band_widths")->values = {200, 282};
         },
         "BadShape(\"cue_band_widths\")"},
        {"cue width zero", spec_cues(),
         [](Header&, auto& t) {
             // The sum is right at 481, so only the rule against empty bands can refuse this.
             zkr::find(t, "cue_band_widths")->values = {0, 481};
         },
         "BadShape(\"cue_band_widths\")"},
        // A saturated width plus 482 would wrap a 64-bit sum to exactly 481.
        {"cue width saturating wrap", spec_cues(),
         [](Header&, auto& t) {
             zkr::find(t, "cue_band_widths")->values = {1e30f, 482};
         },
         "BadShape(\"cue_band_widths\")"},
        {"cue widths wrong count", spec_cues(),
         [](Header&, auto& t) {
             // Three widths with the correct sum, while cue_meta still announces two bands; the
             // count is checked on its own.
             auto* w = zkr::find(t, "cue_band_widths");
             w->dims = {3};
             w->values = {100, 100, 281};
         },
         "BadShape(\"cue_band_widths\")"},
        {"cue level kernel negative", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_level_kernel")->values[1] = -0.1f; },
         "BadShape(\"cue_level_kernel\")"},
        {"cue tail kernel NaN", spec_cues(),
         [](Header&, auto& t) {
             // A kernel has to hold numbers that are not negative. The row after this one shows
             // that -0.0 still counts as zero.
             zkr::find(t, "cue_tail_kernel")->values[0] = std::numeric_limits<float>::quiet_NaN();
         },
         "BadShape(\"cue_tail_kernel\")"},
        {"cue kernel negative zero", spec_cues(),
         [](Header&, auto& t) { zkr::find(t, "cue_tail_kernel")->values[0] = -0.0f; }, "ok"},
        {"cue norm missing", spec_cues(), [](Header&, auto& t) { zkr::remove(t, "cue_norm.bias"); },
         "MissingTensor(\"cue_norm.bias\")"},
        {"output gain 0.25", spec_v(3),
         [](Header&, auto& t) {
             // Both ends of the range are allowed: this row is the lowest gain, 0.25, and the next
             // one the highest, 4.
             t.push_back({"output_gain", {1}, {0.25f}});
         },
         "ok"},
        {"output gain 4", spec_v(4),
         [](Header&, auto& t) {
             t.push_back({"output_gain", {1}, {4.0f}});
         },
         "ok"},
        {"output gain 0.2499", spec_v(3),
         [](Header&, auto& t) {
             // Just below the lower end. 0.25 itself is about -12 dB, as 20 * log10(0.25) =
             // -12.04.
             t.push_back({"output_gain", {1}, {0.2499f}});
         },
         "Unsupported(\"output_gain outside 0.25..4 (-12..+12 dB)\")"},
        {"output gain 4.001", spec_v(5),
         [](Header&, auto& t) {
             t.push_back({"output_gain", {1}, {4.001f}});
         },
         "Unsupported(\"output_gain outside 0.25..4 (-12..+12 dB)\")"},
        {"output gain NaN", spec_v(6),
         [](Header&, auto& t) {
             // NaN is reported as out of range, not as a bad shape like the NaN bias further down.
             t.push_back({"output_gain", {1}, {std::numeric_limits<float>::quiet_NaN()}});
         },
         "Unsupported(\"output_gain outside 0.25..4 (-12..+12 dB)\")"},
        {"output gain in v2", spec_v(2),
         [](Header&, auto& t) {
             // A gain of 1 would change nothing, but the presence of the tensor is already an
             // error before version 3.
             t.push_back({"output_gain", {1}, {1.0f}});
         },
         "Unsupported(\"output_gain requires ZKR3\")"},
        {"output gain in v1", spec_v(1),
         [](Header&, auto& t) {
             t.push_back({"output_gain", {1}, {1.0f}});
         },
         "Unsupported(\"output_gain requires ZKR3\")"},
        {"gru layer 1 missing", spec_v(1),
         [](Header&, auto& t) { zkr::remove(t, "gru.bias_hh_l1"); },
         "MissingTensor(\"gru.bias_hh_l1\")"},
        {"stacked gru named per layer", spec_v(4),
         [](Header&, auto& t) { zkr::remove(t, "gru_layers.1.weight_hh_l0"); },
         "MissingTensor(\"gru_layers.1.weight_hh_l0\")"},
        {"gru wrong shape", spec_v(1),
         [](Header&, auto& t) {
             // PyTorch stores this weight as 3 * hidden rows by input columns, 12 by 4 here. The
             // swapped shape holds the same 48 values, so only a check of each dimension can
             // notice it.
             zkr::find(t, "gru.weight_ih_l0")->dims = {4, 12};
         },
         "BadShape(\"gru.weight_ih_l0\")"},
        {"in_proj missing", spec_v(1), [](Header&, auto& t) { zkr::remove(t, "in_proj.bias"); },
         "MissingTensor(\"in_proj.bias\")"},
        {"in_proj without long columns", spec_v(5),
         [](Header&, auto& t) {
             // With the long window the projection needs 481 + 961 = 1442 columns. This one has
             // the width of a plain model.
             auto* w = zkr::find(t, "in_proj.weight");
             w->dims = {4, 481};
             w->values.resize(4 * 481);
         },
         "BadShape(\"in_proj.weight\")"},
        {"out_proj missing", spec_v(1), [](Header&, auto& t) { zkr::remove(t, "out_proj.weight"); },
         "MissingTensor(\"out_proj.weight\")"},
        {"non-finite weight", spec_v(1),
         [](Header&, auto& t) {
             // Every shape is right here; a single infinite value is enough to refuse the tensor
             // by name.
             zkr::find(t, "gru.weight_hh_l0")->values[5] = std::numeric_limits<float>::infinity();
         },
         "BadShape(\"gru.weight_hh_l0\")"},
        {"NaN bias", spec_v(1),
         [](Header&, auto& t) {
             zkr::find(t, "out_proj.bias")->values[0] = std::numeric_limits<float>::quiet_NaN();
         },
         "BadShape(\"out_proj.bias\")"},
        {"v6 unknown tensor", spec_v(6),
         [](Header&, auto& t) {
             // Empty dims describe a single value, as the product of no dimensions is 1. Version 6
             // refuses a tensor that the reader did not ask for.
             t.push_back({"extra", {}, {1}});
         },
         "Unsupported(\"unknown tensor extra in ZKR6\")"},
        {"v6 optional tensor, bit set", spec_v(6),
         [](Header& h, auto& t) {
             // Optional bit 3 announces tensors whose names begin with opt3_, so a reader that
             // does not know them may skip them.
             h.optional_bits = 1u << 3;
             t.push_back({"opt3_extra", {}, {1}});
         },
         "ok"},
        {"v6 optional tensor, bit clear", spec_v(6),
         [](Header& h, auto& t) {
             // Bit 4 covers opt4_ names only, so the opt3_ tensor is still unknown.
             h.optional_bits = 1u << 4;
             t.push_back({"opt3_extra", {}, {1}});
         },
         "Unsupported(\"unknown tensor opt3_extra in ZKR6\")"},
        {"v6 optional bit 31", spec_v(6),
         [](Header& h, auto& t) {
             // The highest of the 32 bits. The shift has to be on an unsigned 1, since the value
             // does not fit a signed int.
             h.optional_bits = 1u << 31;
             t.push_back({"opt31_x", {}, {1}});
         },
         "ok"},
        {"v5 ignores unknown tensor", spec_v(5),
         [](Header&, auto& t) {
             // Unknown names are an error only in version 6; the same tensor is skipped in version
             // 5.
             t.push_back({"opt3_extra", {}, {1}});
         },
         "ok"},
        // A name looked up but absent still counts as known; a present
        // duplicate of a looked-up name is the same name.
        {"v6 duplicate name", spec_v(6),
         [](Header&, auto& t) { t.push_back(*zkr::find(t, "in_proj.bias")); }, "ok"},
        {"v6 unused cue tensor without cues", spec_v(6),
         [](Header&, auto& t) {
             // The name is one the reader knows, but without cues it is not looked up, so it
             // counts as unknown.
             t.push_back({"cue_meta", {4}, {1, 1, 1, 1}});
         },
         "Unsupported(\"unknown tensor cue_meta in ZKR6\")"},
        {"v6 header length 7", spec_v(6), [](Header& h, auto&) { h.header_len = 7; },
         "Unsupported(\"ZKR6 header length 7\")"},
        {"v6 header length 1025", spec_v(6), [](Header& h, auto&) { h.header_len = 1025; },
         "Unsupported(\"ZKR6 header length 1025\")"},
        {"v6 header length 12", spec_v(6), [](Header& h, auto&) { h.header_len = 12; }, "ok"},
        {"v6 header length 1024", spec_v(6), [](Header& h, auto&) { h.header_len = 1024; }, "ok"},
        {"v6 unknown required bits", spec_v(6), [](Header& h, auto&) { h.required_bits = 3; },
         "Unsupported(\"ZKR6 required feature bits 0x2 are unknown to this engine; update velmo "
         "to load this model\")"},
        {"v6 required bit 0 without cue_meta", spec_v(6),
         [](Header& h, auto&) { h.required_bits = 1; }, "MissingTensor(\"cue_meta\")"},
        {"version 7", spec_v(1), [](Header& h, auto&) { h.version = 7; }, "BadMagic"},
        {"version 0", spec_v(1), [](Header& h, auto&) { h.version = 0; }, "BadMagic"},
    };
}

TEST(ZkrReader, EveryCheckInOrder) {
    for (const auto& c : reader_cases()) {
        // The header comes from the unedited spec, so an edit that touches only the tensors leaves
        // the header valid. The label in the failure message tells the rows apart.
        Header h = zkr::header_for(c.spec);
        auto tensors = zkr::model_tensors(c.spec, 1);
        c.edit(h, tensors);
        EXPECT_EQ(outcome(zkr::write(h, tensors)), c.expected) << c.label;
    }
}

TEST(ZkrReader, ByteLevelFaults) {
    const auto good = zkr::make_model(spec_v(1), 2);
    // Three bytes are too few for the magic, so this is Truncated even though the bytes so far are
    // right.
    EXPECT_EQ(outcome({'Z', 'K', 'R'}), "Truncated");
    EXPECT_EQ(outcome({}), "Truncated");
    auto wrong = good;
    // Damages the magic and leaves the rest of the file whole, so nothing but the first check can
    // fail.
    wrong[1] = 'X';
    EXPECT_EQ(outcome(wrong), "BadMagic");
    // Every cut short of the whole file fails cleanly; cuts inside the last
    // record's data are Truncated.
    for (std::size_t len = 0; len < good.size(); len += 97) {
        // The steps of 97 bytes start with an empty file and land in headers, names, dimensions
        // and values alike. The kind of error depends on where the cut falls, so the check asks
        // only for a failure.
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(len));
        EXPECT_NE(outcome(cut), "ok") << len;
    }
    EXPECT_EQ(outcome(std::vector<std::uint8_t>(good.begin(), good.end() - 1)), "Truncated");
    // Trailing bytes are ignored.
    auto longer = good;
    // The reader stops after the number of tensors the header gives and does not look at what
    // follows.
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    EXPECT_EQ(outcome(longer), "ok");
    // A v6 header cut inside its reserved bytes.
    Header h6;
    h6.version = 6;
    // The header claims 100 bytes after its first 8, so it would end at byte 108. The cut at 40
    // leaves it unfinished.
    h6.header_len = 100;
    const auto v6 = zkr::write(h6, {});
    EXPECT_EQ(outcome(std::vector<std::uint8_t>(v6.begin(), v6.begin() + 40)), "Truncated");
}

TEST(ZkrReader, ReservedHeaderBytesAreSkippedWhateverTheyHold) {
    zkr::ModelSpec s = spec_v(6);
    zkr::Header h = zkr::header_for(s);
    // A length of 12 leaves four reserved bytes after the 8 bytes of feature bits, at offsets 16
    // to 19. The loop below fills just those; one byte further would damage the tensor count.
    h.header_len = 12;
    auto bytes = zkr::write(h, zkr::model_tensors(s, 3));
    for (std::size_t i = 16; i < 20; ++i) bytes[i] = 0xFF;
    EXPECT_EQ(outcome(bytes), "ok");
}

TEST(ZkrReader, TensorCountLimit) {
    auto tensors = zkr::model_tensors(spec_v(1), 3);
    while (tensors.size() < 256) tensors.push_back({"pad", {}, {0}});
    // The limit includes 256. Repeated names and unused tensors pass here because the default
    // header writes a version 1 file.
    EXPECT_EQ(outcome(zkr::write({}, tensors)), "ok");
    tensors.push_back({"pad", {}, {0}});
    // One more tensor crosses the limit. Nothing else in the file has changed, so the count alone
    // is refused.
    EXPECT_EQ(outcome(zkr::write({}, tensors)), "Unsupported(\"too many tensors\")");
}

// Hand-laid record headers: a claim far beyond the file, and dimensions whose
// product overflows, must fail before anything is allocated for them.
TEST(ZkrReader, HostileDimensions) {
    auto file = [](std::vector<std::uint32_t> dims) {
        // The layout by hand: magic with version digit, a 32-bit tensor count of 1, a 16-bit name
        // length of 1, the name, and the number of dimensions in one byte. The loop adds each
        // dimension as four bytes, lowest first. No values follow, so any size above zero is a
        // false claim.
        std::vector<std::uint8_t> b = {
            'Z', 'K', 'R', '1', 1, 0, 0, 0, 1, 0, 'x', static_cast<std::uint8_t>(dims.size())};
        for (auto d : dims)
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
        return b;
    };
    // 65536 * 65536 is 2^32 values or 16 GiB. That is a size the reader can compute, so the file
    // is simply too short for it.
    EXPECT_EQ(outcome(file({0x10000u, 0x10000u})), "Truncated");
    // The product fits 64 bits but its byte length does not.
    EXPECT_EQ(outcome(file({0xFFFFFFFFu, 0xFFFFFFFFu})), "BadShape(\"x\")");
    // Here the product of the dimensions already passes 64 bits, before the four bytes per value
    // are counted.
    EXPECT_EQ(outcome(file({0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu})), "BadShape(\"x\")");
    // 2^30 * 2^30 * 4 is 2^62 values, and at four bytes each exactly 2^64 bytes, the first size
    // that no longer fits.
    EXPECT_EQ(outcome(file({0x40000000u, 0x40000000u, 4})), "BadShape(\"x\")");
    // With 3 in place of 4 the length is 3 * 2^62 bytes, which still fits 64 bits, so the error
    // moves from the shape to the missing data.
    EXPECT_EQ(outcome(file({0x40000000u, 0x40000000u, 3})), "Truncated");
    // A zero dimension holds no values at all, whatever follows.
    EXPECT_EQ(outcome(file({0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu})), "MissingTensor(\"meta\")");
    // Dimensions themselves cut short.
    const auto whole = file({5, 5});
    // The last two bytes belong to the second dimension, so the record ends before its shape is
    // known.
    EXPECT_EQ(outcome(std::vector<std::uint8_t>(whole.begin(), whole.end() - 2)), "Truncated");
}

TEST(ZkrReader, RecordDetails) {
    // The first of two same-named records wins.
    auto tensors = zkr::model_tensors(spec_v(3), 4);
    tensors.insert(tensors.begin(), {"output_gain", {1}, {3.0f}});
    // This duplicate has no dimensions, which would be a bad shape for output_gain. It has to be
    // passed over without being checked.
    tensors.push_back({"output_gain", {}, {2.0f}});
    auto r = VoiceMaskModel::from_bytes(zkr::write(zkr::header_for(spec_v(3)), tensors));
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ((*r)->output_gain, 3.0f);

    // Invalid UTF-8 in a name is decoded with one replacement per maximal
    // invalid subpart.
    Header h6 = zkr::header_for(spec_v(6));
    auto t6 = zkr::model_tensors(spec_v(6), 4);
    // 0xff cannot start a character, so it gives one replacement. 0xe2 0x82 begins a three-byte
    // character that the z cuts off, so the two bytes together give one more. The expected text
    // therefore holds EF BF BD twice, and the a and z survive.
    t6.push_back({"a\xff\xe2\x82z", {}, {0}});
    EXPECT_EQ(outcome(zkr::write(h6, t6)),
              "Unsupported(\"unknown tensor a\xef\xbf\xbd\xef\xbf\xbdz in ZKR6\")");
}

TEST(ZkrReader, ZeroDimensionalOutputGainIsBadShape) {
    auto tensors = zkr::model_tensors(spec_v(3), 4);
    // No dimensions and one value take up the same data as {1}, but the reader wants exactly one
    // dimension. It goes in front because the first record of a name is the one that counts.
    tensors.insert(tensors.begin(), {"output_gain", {}, {2.0f}});
    EXPECT_EQ(outcome(zkr::write(zkr::header_for(spec_v(3)), tensors)),
              "BadShape(\"output_gain\")");
}

TEST(ZkrReader, ValidFileOfEveryVersionAndCombination) {
    // A spec with the parts that the loaded model must have. The flags are written out for the
    // older versions, so a part that appears or vanishes unasked is caught.
    struct Valid {
        ModelSpec spec;
        bool local, df, stable, long_window, cues;
    };
    std::vector<Valid> cases = {
        {spec_v(1), false, false, false, false, false},
        {spec_v(2), true, false, false, false, false},
        {spec_v(3), false, true, false, false, false},
        {spec_v(4), false, false, true, false, false},
        {spec_v(5), false, false, false, true, false},
    };
    ModelSpec s = spec_v(3);
    // Version 3 may also carry a local encoder beside the deep filter it requires.
    s.local_channels = 3;
    s.local_kernel = 5;
    cases.push_back({s, true, true, false, false, false});
    s = spec_v(4);
    // These are the largest sizes allowed: 481 bins, order 8 and kernel 31. The reader table
    // refuses 482, 9 and 33. One local channel is the smallest count.
    s.df_bins = 481;
    s.df_order = 8;
    s.local_channels = 1;
    s.local_kernel = 31;
    cases.push_back({s, true, true, true, false, false});
    s = spec_v(5);
    s.stable = true;
    // The smallest deep filter, a single bin, together with the stabilised stack and the long
    // window.
    s.df_bins = 1;
    cases.push_back({s, false, true, true, true, false});
    // Version 6: every allowed combination of the optional parts.
    for (int mask = 0; mask < 32; ++mask) {
        // The five bits of mask stand for local encoder (1), deep filter (2), stable stack (4),
        // long window (8) and cues (16). Mask 10, for example, is a deep filter with a long
        // window.
        ModelSpec v6 = spec_v(6);
        v6.local_channels = (mask & 1) ? 2 : 0;
        v6.df_bins = (mask & 2) ? 5 : 0;
        v6.stable = (mask & 4) != 0;
        v6.long_window = (mask & 8) != 0;
        v6.cues = (mask & 16) != 0;
        // These two lines skip the pairs that the reader refuses. Of the 32 masks 16 remain: four
        // with the local encoder and twelve without it.
        if (v6.local_channels > 0 && (v6.long_window || v6.cues)) continue;
        if (v6.long_window && v6.cues) continue;
        // Cues need widths that add up to 481, so a single band takes the whole spectrum.
        if (v6.cues) v6.cue_widths = {481}, v6.cue_taps = 1;
        cases.push_back(
            {v6, v6.local_channels > 0, v6.df_bins > 0, v6.stable, v6.long_window, v6.cues});
    }
    for (const auto& c : cases) {
        auto bytes = zkr::make_model(c.spec, 9);
        auto r = VoiceMaskModel::from_bytes(bytes);
        ASSERT_TRUE(r) << "v" << c.spec.version << ": " << debug_string(r.error());
        // The first star opens the result and the second the shared pointer inside it. Both rely
        // on the assertion above.
        const VoiceMaskModel& m = **r;
        std::ostringstream label;
        label << "v" << c.spec.version << " local=" << c.local << " df=" << c.df
              << " stable=" << c.stable << " long=" << c.long_window << " cues=" << c.cues;
        EXPECT_EQ(m.local.has_value(), c.local) << label.str();
        EXPECT_EQ(m.df_out.has_value(), c.df) << label.str();
        EXPECT_EQ(m.stable.has_value(), c.stable) << label.str();
        EXPECT_EQ(m.long_norm.has_value(), c.long_window) << label.str();
        EXPECT_EQ(m.cues.has_value(), c.cues) << label.str();
        EXPECT_EQ(m.hidden, 4u);
        EXPECT_EQ(m.layers, 2u);
        EXPECT_EQ(m.gru.size(), 2u);
        EXPECT_EQ(m.output_gain, 1.0f);
        // The input width is the spectrum plus what each part adds. It is 481 for a plain model,
        // 481 + 961 = 1442 with the long window, and 481 + 2 * 1 + 2 = 485 with one cue band.
        const std::size_t F =
            481 + (c.long_window ? 961 : 0) + (c.cues ? 2 * m.cues->band_widths.size() + 2 : 0);
        EXPECT_EQ(m.in_proj.cols, F) << label.str();
        // The weights arrive where the network reads them.
        auto tensors = zkr::model_tensors(c.spec, 9);
        const auto& expected = zkr::find(tensors, "out_proj.weight")->values;
        // The sizes are asserted first, because the loops below index the matrix by them. The file
        // stores the weights row by row, so value row * 4 + c2 belongs at (row, c2), and a
        // transposed matrix would fail.
        ASSERT_EQ(m.out_proj.weight.rows(), 481u);
        ASSERT_EQ(m.out_proj.weight.cols(), 4u);
        for (std::size_t row = 0; row < 481; ++row)
            for (std::size_t c2 = 0; c2 < 4; ++c2)
                ASSERT_EQ(m.out_proj.weight.at(row, c2), expected[row * 4 + c2]) << label.str();
    }
}

// A zero dimension lets a record end right after its name, so a 64 KB binary
// name reached the message whole.
TEST(ZkrReader, HugeBinaryTensorNameGivesAShortMessage) {
    auto tensors = zkr::model_tensors(spec_v(6), 4);
    // 65535 is the longest name that the 16-bit length field can hold.
    std::string name(65535, '\0');
    // 131 is odd, so i * 131 runs through all 256 byte values before it repeats. The name thus
    // holds zero bytes, quotes, control characters and invalid UTF-8.
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(i * 131 % 256);
    tensors.push_back({name, {0}, {}});
    const std::string text = outcome(zkr::write(zkr::header_for(spec_v(6)), tensors));
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the message.
    EXPECT_EQ(text.rfind("Unsupported(\"unknown tensor ", 0), 0u) << text.substr(0, 80);
    EXPECT_LT(text.size(), 2000u);
    // The shortened name has to end with a note of its size in bytes, so that a reader of the
    // message can tell that it was cut.
    EXPECT_NE(text.find(" bytes))"), std::string::npos) << text.substr(text.size() - 40);
}

// Gives each test an empty place for files on disk, which read_zkr_file needs because it takes a
// path.
class ZkrFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmo-zkr-file-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Writes `bytes`, then extends the file to `length` bytes with a hole
    // (no disk space used) when it is longer.
    std::filesystem::path write(const char* name, const std::vector<std::uint8_t>& bytes,
                                std::uintmax_t length = 0) {
        const auto p = dir_ / name;
        // Opening with "wb" empties an existing file. The rows below reuse one name, so without
        // this the 64-byte row would keep the 2 GB length of the row before it.
        std::FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // The default length of 0 leaves the file as long as its bytes.
        if (length > bytes.size()) std::filesystem::resize_file(p, length);
        return p;
    }
    std::filesystem::path dir_;
};

// A 2 GB file was read whole before its magic was looked at.
TEST_F(ZkrFile, BigFileIsReadOnlyAsFarAsTheParserLooks) {
    // The constant is unsigned long long because 2 << 30 does not fit a signed int.
    constexpr std::uintmax_t k2G = 2ull << 30;
    const auto model = zkr::make_model(spec_v(6), 3);
    struct Row {
        const char* label;
        std::vector<std::uint8_t> head;
        std::uintmax_t length;
        // In the third row this is 16: the 12 bytes up to the number of dimensions and one 4-byte
        // dimension. That dimension claims 2^30 values, far past the 64-byte file, so reading
        // stops before the data.
        std::size_t read;      // bytes read_zkr_file returns
        std::string expected;  // from_bytes on them, as on the whole file
    } rows[] = {
        {"no magic", {'M', 'Z', 0, 0}, k2G, 4, "BadMagic"},
        {"model then junk", model, k2G, model.size(), "ok"},
        {"claim past the end", {'Z', 'K', 'R', '1', 1, 0, 0, 0, 1, 0, 'x', 1, 0, 0, 0, 0x40}, 64,
         16, "Truncated"},
        {"short file", {'Z', 'K'}, 0, 2, "Truncated"},
    };
    for (const auto& row : rows) {
        const auto p = write("m.zkr", row.head, row.length);
        auto bytes = read_zkr_file(p);
        ASSERT_TRUE(bytes) << row.label << ": " << bytes.error();
        EXPECT_EQ(bytes->size(), row.read) << row.label;
        // The shortened bytes have to lead the parser to the same verdict as the whole file would,
        // so reading less cannot change an error message.
        EXPECT_EQ(outcome(*bytes), row.expected) << row.label;
    }

    // Records that claim more than any model are refused before their values
    // are read.
    const auto huge = write("huge.zkr", {'Z', 'K', 'R', '1', 1, 0, 0, 0, 1, 0, 'x', 1, 0, 0, 0, 0x20},
                            k2G + 64);
    // The dimension 0x20000000 claims 2^29 values, or 2^31 bytes. With its 16 header bytes the
    // record fits inside the file of 2^31 + 64 bytes, so it is not cut short, and only the size
    // limit can refuse it.
    auto r = read_zkr_file(huge);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("huge.zkr: tensors larger than any model"), std::string::npos)
        << r.error();

    // A file that cannot be opened comes back as an error that names it, not as empty bytes that
    // the parser would call Truncated.
    auto missing = read_zkr_file(dir_ / "absent.zkr");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("absent.zkr: "), std::string::npos) << missing.error();
}

TEST(ZkrReader, DebugFormEscapesText) {
    EXPECT_EQ(debug_string(ModelError::bad_magic()), "BadMagic");
    EXPECT_EQ(debug_string(ModelError::truncated()), "Truncated");
    EXPECT_EQ(debug_string(ModelError::missing_tensor("in_proj.bias")),
              "MissingTensor(\"in_proj.bias\")");
    EXPECT_EQ(debug_string(ModelError::unsupported("a \"b\"\\\n\x01")),
              "Unsupported(\"a \\\"b\\\"\\\\\\n\\u{1}\")");
}

}  // namespace
}  // namespace velmo_core
