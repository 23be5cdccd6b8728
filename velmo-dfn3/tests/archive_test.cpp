/*
 * Checks how a packed model archive becomes Dfn3Weights, from the rounding of the normalisation
 * factor to the limits on decompression. Most tests build a small tar in memory from fixture
 * graphs and a known good configuration, change one thing, and compare the resulting error text.
 * The texts are part of the contract here: they show which check failed first. Where the wording
 * comes from the engine or the archive reader, the tests look just for a refusal or for telling
 * fragments.
 */
#include "velmo_dfn3/weights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "archive_builder.hpp"

namespace {

using namespace velmo_dfn3;
using namespace velmo_dfn3::test;

// Has to match the text built by unsupported_model character for character, since the cases
// compare whole messages.
const std::string kUnsupportedTail =
    " (needs deepfilternet3, conv_lookahead == df_lookahead < df_order, conv_ch 64)";

// Folds success and failure into one string, so a single comparison covers both. "<loaded>" stands
// for success and is also used as the expected value of cases that must be accepted.
std::string load_error(const Bytes& archive, const ArchiveLimits& limits = {}) {
    auto r = Dfn3Weights::from_targz(archive, limits);
    if (r) return "<loaded>";
    return r.error().to_string();
}

// The three transparent graphs, under these paths.
std::vector<Entry> graphs(const std::string& folder = "") {
    // The order matters to callers: they rename entries[0] as the encoder, replace the data of
    // entries[1] as the ERB decoder, and drop the last entry to lose df_dec.onnx.
    return {{folder + "enc.onnx", fixture("enc.onnx")},
            {folder + "erb_dec.onnx", fixture("erb_dec_one.onnx")},
            {folder + "df_dec.onnx", fixture("df_dec_tap2.onnx")}};
}

// Takes the entries by value and puts the configuration last, so the caller's list stays as it was
// and a later config.ini can still be appended after it.
std::vector<Entry> with_config(std::vector<Entry> entries, const std::string& config) {
    entries.push_back({"config.ini", bytes_of(config)});
    return entries;
}

// Replaces `key = old` in the good configuration text.
std::string edit(std::string config, const std::string& line, const std::string& by) {
    // Replaces the first match and leaves the rest alone. A line that is not found fails the test
    // at once; otherwise the unchanged good text would load and hide a typing error in the case.
    const auto at = config.find(line);
    if (at == std::string::npos)
        ADD_FAILURE() << "no line " << line;
    else
        config.replace(at, line.size(), by);
    return config;
}

// Tau 0.1 gives exp(-0.1) = 0.9048, which becomes 0.905 at three decimals, and tau 0.05 gives
// 0.8187, so 0.819. Tau 1000 gives 0.99999: three and four decimals both round to 1, and the fifth
// is the first to stay below it.
TEST(CalcNormAlpha, RoundsToTheFewestDecimalsBelowOne) {
    struct Case {
        float tau;
        float alpha;
    };
    for (const Case& c :
         {Case{1.0f, 0.99f}, Case{0.5f, 0.98f}, Case{0.1f, 0.905f}, Case{0.05f, 0.819f},
          Case{100.0f, 0.9999f}, Case{0.0f, 0.0f}, Case{1000.0f, 0.99999f}}) {
        auto r = calc_norm_alpha(c.tau);
        ASSERT_TRUE(r) << c.tau << ": " << r.error().to_string();
        // Exact equality holds because the rounded numerator and the power of ten are whole
        // numbers a float can represent. Their quotient is then rounded to the same float as the
        // decimal literal.
        EXPECT_EQ(*r, c.alpha) << c.tau;
    }
}

// Each value fails for its own reason. Tau -1 gives a factor above 1, and -0.0 gives infinity
// because the division turns positive. Either infinity gives exactly 1, and NaN fails the
// comparison. With 1e6 the factor differs from 1 by about 1e-8, less than a float can show just
// below 1, so it is 1 as well.
TEST(CalcNormAlpha, RefusesATauWithoutAFactorBelowOne) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float tau : {-1.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1e6f,
                      std::numeric_limits<float>::max()}) {
        auto r = calc_norm_alpha(tau);
        ASSERT_FALSE(r) << tau;
        EXPECT_NE(r.error().to_string().find("gives no normalisation factor below 1"),
                  std::string::npos)
            << r.error().to_string();
    }
}

TEST(Dfn3Weights, LoadsTheTransparentArchiveWithOrWithoutAFolder) {
    for (const std::string folder : {"", "model/", "./deep/model/"}) {
        // The folder prefixes apply to the graphs alone while config.ini stays at the top, so
        // entries are matched one by one and need not share a folder.
        auto r = Dfn3Weights::from_targz(targz(with_config(graphs(folder), good_config(2))));
        ASSERT_TRUE(r) << folder << ": " << r.error().to_string();
        EXPECT_EQ((*r)->lookahead, 2u);
        // Follows from norm_tau = 1 in the good configuration: exp(-0.01) rounded to three
        // decimals.
        EXPECT_EQ((*r)->norm_alpha, 0.99f);
        // The counts tell the plans apart: seven encoder outputs, five ERB decoder inputs and one
        // output from the last decoder. Mixed-up entries would show here.
        EXPECT_EQ((*r)->enc->output_count(), 7u);
        EXPECT_EQ((*r)->erb_dec->input_count(), 5u);
        EXPECT_EQ((*r)->df_dec->output_count(), 1u);
    }
    // Lookahead 0 and 1 are accepted as well; entry order does not matter.
    for (unsigned l : {0u, 1u}) {
        // Puts the configuration ahead of the graphs, the reverse of the archives above.
        auto entries = with_config({}, good_config(l));
        for (auto& g : graphs()) entries.push_back(g);
        auto r = Dfn3Weights::from_targz(targz(entries));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ((*r)->lookahead, l);
    }
}

TEST(Dfn3Weights, MatchesEntriesByTheirWholeLastComponent) {
    // "xenc.onnx", "enc.onnx.bak" and a folder called enc.onnx are not the
    // encoder, so it is missing and its preparation fails.
    auto entries = graphs();
    // The renamed entry and the two added below all hold the real encoder's bytes, so a loose
    // match on just one of them would let the archive load. Enc.onnx also shows that case counts.
    entries[0].path = "xenc.onnx";
    entries.push_back({"enc.onnx.bak", fixture("enc.onnx")});
    entries.push_back({"Enc.onnx", fixture("enc.onnx")});
    EXPECT_NE(load_error(targz(with_config(entries, good_config()))), "<loaded>");
    // Here the last component is readme; the folder's name must not make it an encoder.
    entries.push_back({"enc.onnx/readme", bytes_of("x")});
    EXPECT_NE(load_error(targz(with_config(entries, good_config()))), "<loaded>");
}

TEST(Dfn3Weights, UsesTheLastConfigAndJoinsRepeatedGraphs) {
    // This first configuration would be refused for its sample rate, so loading proves that the
    // later one in b/ replaced it.
    auto entries = with_config(graphs(), edit(good_config(), "sr = 48000", "sr = 44100"));
    entries.push_back({"b/config.ini", bytes_of(good_config())});
    ASSERT_EQ(load_error(targz(entries)), "<loaded>");

    auto twice = with_config(graphs(), good_config());
    // A repeated graph is appended to the earlier bytes instead of replacing them, and the doubled
    // encoder no longer prepares. The error must not mention the configuration, which shows that
    // its checks had already passed.
    twice.push_back({"again/enc.onnx", fixture("enc.onnx")});
    const std::string joined = load_error(targz(twice));
    EXPECT_NE(joined, "<loaded>");
    EXPECT_EQ(joined.find("config"), std::string::npos) << joined;
}

TEST(Dfn3Weights, NeedsAConfigEvenWithEveryGraph) {
    // The missing configuration is reported the same way whether the archive holds every graph or
    // nothing at all, so it is noticed before any graph is prepared.
    EXPECT_EQ(load_error(targz(graphs())), "config.ini missing");
    EXPECT_EQ(load_error(targz({})), "config.ini missing");
}

// A 1.6 KB archive whose ERB decoder has a Slice streaming through a side
// input crashed the pulsing pass; it is an engine refusal naming the node.
TEST(Dfn3Weights, ErbDecoderSliceStreamingThroughASideInputIsRefused) {
    auto entries = graphs();
    // Swaps the data of the ERB decoder and keeps its path, so the archive itself and its
    // configuration stay valid and the refusal comes from preparing this graph.
    entries[1].data = fixture("erb_dec_side_slice.onnx");
    const std::string text = load_error(targz(with_config(entries, good_config())));
    EXPECT_NE(text.find("unsupported for streaming"), std::string::npos) << text;
    EXPECT_NE(text.find("side_slice"), std::string::npos) << text;
}

TEST(Dfn3Weights, AMissingGraphFailsInItsOwnPreparation) {
    auto entries = graphs();
    entries.pop_back();  // no df_dec.onnx
    auto r = Dfn3Weights::from_targz(targz(with_config(entries, good_config())));
    ASSERT_FALSE(r);
    // Every configuration check passed; the deep-filter decoder's engine
    // error is not one of ours.
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.find("config"), std::string::npos) << text;
    EXPECT_EQ(text.find("unsupported model"), std::string::npos) << text;
    EXPECT_FALSE(text.empty());

    // The same archive with the decoder present loads, so the empty buffer
    // is what failed.
    EXPECT_EQ(load_error(targz(with_config(graphs(), good_config()))), "<loaded>");
}

TEST(Dfn3Weights, ConfigChecksRunInOrderWithTheirTexts) {
    const std::string good = good_config(2);
    // Everything but [df] is valid, so the absent section is the one thing left to report.
    const std::string no_df =
        "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n[train]\nmodel = deepfilternet3\n";
    struct Case {
        std::string config;
        std::string error;
    };
    // Several cases pin the order of checks. A wrong sample rate is reported before a wrong model.
    // With lookahead 7 and no conv_lookahead, the missing key is reported before the range.
    // Lookahead 5 on both sides is refused although the two agree, since it must stay below the
    // order of 5. Lookahead 3 passes that rule but needs 3 * 480 + 480 = 1920 samples, above the
    // budget of 1440.
    const std::vector<Case> cases = {
        {no_df, "config.ini has no [df] section"},
        {"[df]\nsr = 48000\n", "config.ini has no [deepfilternet] section"},
        {edit(good, "sr = 48000", "sr = 44100"), "config sr = 44100, this build expects 48000"},
        // The first failing check wins over the model.
        {edit(edit(good, "sr = 48000", "sr = 44100"), "model = deepfilternet3",
              "model = deepfilternet2"),
         "config sr = 44100, this build expects 48000"},
        {edit(good, "sr = 48000", "sr = +48000"), "<loaded>"},
        {edit(good, "sr = 48000", "sr = 48000.0"), "invalid digit found in string"},
        {edit(good, "sr = 48000", "sr ="), "cannot parse integer from empty string"},
        {edit(good, "sr = 48000", "sr = 99999999999999999999"),
         "number too large to fit in target type"},
        {edit(good, "fft_size = 960", "fft_size = 512"),
         "config fft_size = 512, this build expects 960"},
        {edit(good, "hop_size = 480", "hop_size = 240"),
         "config hop_size = 240, this build expects 480"},
        {edit(good, "nb_erb = 32", ""), "config key nb_erb"},
        {edit(good, "nb_df = 96", "nb_df = 64"), "config nb_df = 64, this build expects 96"},
        {edit(good, "nb_df = 96", ""), "config key nb_df"},
        {edit(good, "df_order = 5", "df_order = 3"), "config df_order = 3, this build expects 5"},
        {edit(good, "df_lookahead = 2", ""), "config key df_lookahead"},
        {edit(good, "df_lookahead = 2", "df_lookahead = -2"), "invalid digit found in string"},
        {edit(good, "model = deepfilternet3", "model = deepfilternet2"),
         "unsupported model \"deepfilternet2\"" + kUnsupportedTail},
        {edit(good, "model = deepfilternet3", "model = say \"hi\" \\ now"),
         "unsupported model \"say \\\"hi\\\" \\\\ now\"" + kUnsupportedTail},
        {edit(good, "model = deepfilternet3", ""), "unsupported model \"\"" + kUnsupportedTail},
        {edit(good, "[train]\nmodel = deepfilternet3\n", ""),
         "unsupported model \"\"" + kUnsupportedTail},
        {edit(good, "conv_lookahead = 2", "conv_lookahead = 1"),
         "unsupported model \"deepfilternet3\"" + kUnsupportedTail},
        {edit(edit(good, "conv_lookahead = 2", "conv_lookahead = 5"), "df_lookahead = 2",
              "df_lookahead = 5"),
         "unsupported model \"deepfilternet3\"" + kUnsupportedTail},
        {edit(edit(good, "conv_lookahead = 2", ""), "df_lookahead = 2", "df_lookahead = 7"),
         "config key conv_lookahead"},
        {edit(good, "conv_ch = 64", "conv_ch = 32"),
         "unsupported model \"deepfilternet3\"" + kUnsupportedTail},
        {edit(good, "conv_ch = 64", ""), "config key conv_ch"},
        // Lookahead 3 and 4 would need more latency than the adapter allows.
        {good_config(3), "df_lookahead 3 needs 1920 samples of latency, budget is 1440"},
        {good_config(4), "df_lookahead 4 needs 2400 samples of latency, budget is 1440"},
        {edit(good, "norm_tau = 1", ""), "config key norm_tau"},
        {edit(good, "norm_tau = 1", "norm_tau ="), "cannot parse float from empty string"},
        {edit(good, "norm_tau = 1", "norm_tau = one"), "invalid float literal"},
        {edit(good, "norm_tau = 1", "norm_tau = -1"),
         "norm_tau -1 gives no normalisation factor below 1"},
        {edit(good, "norm_tau = 1", "norm_tau = 1e30"),
         "norm_tau 1e+30 gives no normalisation factor below 1"},
        {edit(good, "norm_tau = 1", "norm_tau = 1e50"),
         "norm_tau inf gives no normalisation factor below 1"},
        // Not decimal or exponent notation, so not a float at all.
        {edit(good, "norm_tau = 1", "norm_tau = inf"), "invalid float literal"},
        {edit(good, "norm_tau = 1", "norm_tau = -Infinity"), "invalid float literal"},
        {edit(good, "norm_tau = 1", "norm_tau = NaN"), "invalid float literal"},
        {edit(good, "norm_tau = 1", "norm_tau = 0"), "<loaded>"},
    };
    // Every case carries the same good graphs, so a difference in outcome comes from the
    // configuration text. That text is printed on failure to identify the case.
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(targz(with_config(graphs(), c.config))), c.error) << c.config;
    }
}

TEST(Dfn3Weights, BadConfigTextGetsTheConfigContext) {
    // The byte 0xff cannot occur in UTF-8. Errors from reading the text carry "config.ini" as
    // outer context, at the front of the chain, while errors from checking the values, as in the
    // test above, come without it.
    auto r = Dfn3Weights::from_targz(targz(with_config(graphs(), "[df]\nsr = \xff\n")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "config.ini: stream did not contain valid UTF-8");
    EXPECT_EQ(r.error().chain().front(), "config.ini");
    EXPECT_EQ(load_error(targz(with_config(graphs(), "[df]\nsr\n"))),
              "config.ini: parse error on line 2");
}

TEST(Dfn3Weights, ConfigWithoutItsSectionOrAsALinkSaysWhatIsMissing) {
    const std::string no_df =
        "[deepfilternet]\nconv_lookahead = 2\nconv_ch = 64\n[train]\nmodel = deepfilternet3\n";
    EXPECT_EQ(load_error(targz(with_config(graphs(), no_df))), "config.ini has no [df] section");
    // An empty file counts as present: it parses to no sections, so the message is about [df] and
    // not "config.ini missing".
    EXPECT_EQ(load_error(targz(with_config(graphs(), ""))), "config.ini has no [df] section");

    // A recognised name that is not a file with data of its own.
    struct Case {
        std::string path;
        char type;
        std::string link;
        std::string error;
    };
    // The type characters are tar's own: '1' hard link, '2' symbolic link, '5' folder, '6' FIFO.
    // An entry under a wanted name must be a regular file. The graph case lacks the "config.ini:"
    // prefix, which belongs to configuration entries.
    const std::vector<Case> cases = {
        {"config.ini", '2', "real.ini",
         "config.ini: archive entry config.ini is a symbolic link, not a file"},
        {"model/config.ini", '1', "real.ini",
         "config.ini: archive entry model/config.ini is a hard link, not a file"},
        {"config.ini/", '5', "", "config.ini: archive entry config.ini/ is a folder, not a file"},
        {"config.ini", '6', "", "config.ini: archive entry config.ini is a special file, not a file"},
        {"enc.onnx", '2', "x.onnx", "archive entry enc.onnx is a symbolic link, not a file"},
    };
    for (const Case& c : cases) {
        Bytes tar = tar_header(c.path, 0, c.type, c.link);
        // A tar ends with two zero blocks of 512 bytes, hence 1024. The header declares size 0, so
        // no data comes between.
        tar.resize(tar.size() + 1024, 0);  // end of archive
        EXPECT_EQ(load_error(gzip_raw(tar)), c.error) << c.path;
    }
    // Other names may be anything: a link called real.ini is skipped.
    Bytes tar = tar_header("real.ini", 0, '2', "config.ini");
    tar.resize(tar.size() + 1024, 0);
    // The link points at config.ini, but an entry is judged by its own name and not by its target.
    EXPECT_EQ(load_error(gzip_raw(tar)), "config.ini missing");
}

TEST(Dfn3Weights, RefusesDamagedOrForeignData) {
    const Bytes good = targz(with_config(graphs(), good_config()));
    EXPECT_EQ(load_error({}), "invalid gzip header");
    EXPECT_EQ(load_error(bytes_of("just text")), "invalid gzip header");

    // A plain tar is not an archive of ours.
    Bytes plain = tar_header("config.ini", 0);
    // A well-formed tar with the right name, refused purely because it is not compressed.
    plain.resize(plain.size() + 1024, 0);
    EXPECT_EQ(load_error(plain), "invalid gzip header");

    // Gzip around something that is not a tar, a truncated stream, flipped
    // bytes in the middle: the reader's error, whatever its words.
    for (const Bytes& bad : {gzip_raw(bytes_of(std::string(2000, 'z'))),
                             Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
                             Bytes(good.begin(), good.begin() + 12)}) {
        const std::string e = load_error(bad);
        EXPECT_NE(e, "<loaded>");
        // A damaged stream must not pass for an intact archive that merely lacks its
        // configuration, as that would point the user to the wrong cause.
        EXPECT_NE(e, "config.ini missing");
        EXPECT_FALSE(e.empty());
    }
    Bytes flipped = good;
    // Starts past the gzip header and stops 20 bytes before the end, ahead of the 8-byte trailer,
    // so the damage falls in the compressed data. Which error results depends on the bytes hit, so
    // the check asks just for a refusal.
    for (std::size_t i = 40; i < flipped.size() - 20; i += 97) flipped[i] ^= 0x5a;
    EXPECT_NE(load_error(flipped), "<loaded>");
}

TEST(Dfn3Weights, CapsWhatIsDecompressed) {
    // The three caps are 65536, 4096 and 1048576 bytes, the numbers quoted in the messages below.
    ArchiveLimits small;
    small.graph_bytes = 64 * 1024;
    small.config_bytes = 4096;
    small.archive_bytes = 1 << 20;

    // A huge declared size is refused from the header, before any data.
    Bytes tar = tar_header("model/enc.onnx", 1ull << 40);
    EXPECT_EQ(load_error(gzip_raw(tar), small),
              "archive entry model/enc.onnx is larger than 65536 bytes");
    EXPECT_EQ(load_error(gzip_raw(tar_header("config.ini", 5000)), small),
              "config.ini: archive entry config.ini is larger than 4096 bytes");

    // Repeated graph entries add up against the graph cap.
    std::vector<Entry> repeated;
    // Two copies make 60000 bytes and fit; the third brings the sum to 90000, above 65536. A cap
    // applied to each entry alone would let all three through.
    for (int i = 0; i < 3; ++i) repeated.push_back({"enc.onnx", Bytes(30000, 1)});
    EXPECT_EQ(load_error(targz(repeated), small),
              "archive entry enc.onnx is larger than 65536 bytes");

    // A bomb of skipped entries stops at the archive cap.
    std::vector<Entry> bomb;
    // The names match nothing wanted, so the graph and configuration caps do not apply. Still, 21
    // entries of 50000 bytes exceed 1048576, and zeros compress so well that the packed size gives
    // no hint of it.
    for (int i = 0; i < 40; ++i) bomb.push_back({"zeros" + std::to_string(i), Bytes(50000, 0)});
    EXPECT_EQ(load_error(targz(bomb), small), "archive expands to more than 1048576 bytes");
}

}  // namespace

namespace {

TEST(Dfn3Weights, ASparseEntryCannotExpandWithoutBound) {
    using namespace velmo_dfn3;
    ArchiveLimits small;
    // This is 4194304 bytes, the number in the expected message; the other caps keep their
    // defaults. Holes in a sparse entry take almost no room in the archive, so the cap has to
    // count them at their expanded size.
    small.archive_bytes = 4u << 20;
    auto r = Dfn3Weights::from_targz(test::fixture("sparse-bomb.tar.gz"), small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "archive expands to more than 4194304 bytes");
}

}  // namespace
