#include "velmo_system/jitter.hpp"

#include <algorithm>
#include <limits>

namespace velmo_system::mic {

namespace {

// Drift control gains: the integral moves by this much per delivered
// sample per sample of error (1e-10 * 12000 samples * 100 samples of error
// = 1.2e-4 per 250 ms window); the proportional term by this much per
// sample of error (the full 0.3 % at 150 samples outside the dead zone).
constexpr double kIntegralGain = 1e-10;
constexpr double kProportionalGain = 2e-5;
// Quiet time before the target shrinks, seconds.
constexpr std::uint64_t kRelaxSeconds = 5;
// Weights of the fades have this denominator: a fade of 64 samples never
// reaches 0 or 1 itself.
constexpr float kFadeSteps = static_cast<float>(Jitter::kFade + 1);

std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) noexcept {
    return a > b ? a - b : 0;
}

void take_held(Jitter& j, SpscRing& ring) noexcept {
    float v = 0.0f;
    if (ring.take(v)) j.held = v;
    j.phase = 0.0;
    j.fade_in = Jitter::kFade;
}

void open_window(Jitter& j, SpscRing& ring) noexcept {
    j.level = static_cast<double>(ring.len());
    j.window_min = Jitter::kNoWindowMin;
    j.window_len = 0;
    j.last_side = 0;
    j.side_windows = 0;
}

// Cuts a backlog that grew past both bounds (a stall of this side, or a
// burst) down to n + target + 1 samples, dropping the oldest.
void trim(Jitter& j, SpscRing& ring, std::uint64_t n) noexcept {
    const std::uint64_t avail = ring.len();
    const std::uint64_t limit = std::max(3 * n + 2 * j.target, n + j.target + j.rate / 10);
    if (avail <= limit) return;
    ring.skip(static_cast<std::size_t>(sub_sat(avail, j.target + n + 1)));
    if (j.started) take_held(j, ring);
    open_window(j, ring);
}

// Starts at the set point of the producer's worst phase seen (see the
// header): keeps n + target + 1 plus this pull's lead over the lowest one.
void try_start(Jitter& j, SpscRing& ring, std::uint64_t n) noexcept {
    // The producer only adds: one look at `written` keeps lead and fill in step.
    const std::uint64_t written = ring.written();
    const std::uint64_t avail = written - ring.consumed();
    if (!j.watching) {
        if (avail == 0) return;  // the producer has not begun: no lead to learn from
        j.watching = true;
        j.asked = written - avail;
        j.watch_end = j.asked + j.watch_first;
        j.lowest_lead = std::numeric_limits<std::int64_t>::max();
    }
    const auto lead = static_cast<std::int64_t>(written - j.asked);
    j.lowest_lead = std::min(j.lowest_lead, lead);
    const auto above_lowest = static_cast<std::uint64_t>(lead - j.lowest_lead);
    const bool watched = j.asked >= j.watch_end;
    j.asked += n;
    const std::uint64_t keep = n + j.target + 1 + above_lowest;
    if (avail < keep || !watched) return;
    ring.skip(static_cast<std::size_t>(avail - keep));
    j.started = true;
    j.watching = false;
    j.watch_first = 0;
    take_held(j, ring);
    j.integral = 0.0;
    open_window(j, ring);
    // Until the first window closes the control works from this level: the
    // fill at the worst phase, not the fill of this better one.
    j.level -= static_cast<double>(above_lowest);
}

// The fill the control works from: what lies ahead of the read position.
// Between calls the position has usually just passed the ring's front (the
// phase is 1 with equal clocks), so that sample is already spoken for; counted
// as fill, it put the level one above the set point for good, and a window
// that missed the worst phase a block plus one above: just outside the zone.
std::uint64_t fill_ahead(const Jitter& j, std::uint64_t avail) noexcept {
    return sub_sat(avail, static_cast<std::uint64_t>(j.phase));
}

int side_of_zone(double error, std::uint64_t n) noexcept {
    const double excess = Jitter::dead_zone(error, static_cast<std::size_t>(n));
    return excess < 0.0 ? -1 : excess > 0.0 ? 1 : 0;
}

// Feeds the window and returns this call's step ratio. Errors are signed
// doubles: the lowest fill is often below n + target, and an unsigned
// difference would turn "too little" into "far too much".
double drift_ratio(Jitter& j, std::uint64_t avail, std::uint64_t n) noexcept {
    j.window_min = std::min(j.window_min, fill_ahead(j, avail));
    j.window_len += n;
    const double set_point = static_cast<double>(n + j.target);
    if (j.window_len < j.rate / 4) {
        return Jitter::step_ratio(j.integral, j.level - set_point, static_cast<std::size_t>(n));
    }
    // A late producer block lowers one window's lowest fill by a block and
    // nothing else; acted on, it would charge the integral for good with
    // clocks that do not drift, and under load such blocks come often. Drift
    // moves the level and keeps it there, and slips a block in no less than
    // about 18 s (300 ppm), which the margin covers: a window outside the
    // zone counts only after kConfirmWindows in a row on the same side.
    const int side = side_of_zone(static_cast<double>(j.window_min) - set_point, n);
    j.side_windows = side != 0 && side == j.last_side ? j.side_windows + 1 : 1;
    j.last_side = side;
    if (side == 0 || j.side_windows >= Jitter::kConfirmWindows)
        j.level = static_cast<double>(j.window_min);
    const double error = j.level - set_point;
    const double step = static_cast<double>(j.window_len) *
                        Jitter::dead_zone(error, static_cast<std::size_t>(n)) * kIntegralGain;
    j.integral = std::clamp(j.integral + step, -Jitter::kMaxStep, Jitter::kMaxStep);
    j.window_min = Jitter::kNoWindowMin;
    j.window_len = 0;
    return Jitter::step_ratio(j.integral, error, static_cast<std::size_t>(n));
}

// The front of the ring as this call reads it: samples are looked at in
// place and released in one store at the end, instead of one atomic
// store per sample. The fill level is read again only when the samples
// seen so far run out, so the ring runs dry exactly when a per-sample
// check would say so.
class Reader {
public:
    explicit Reader(SpscRing& ring) noexcept : ring_(ring), seen_(ring.len()) {}
    ~Reader() { ring_.skip(used_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool take(float& out) noexcept {
        if (!ready()) return false;
        out = ring_.at(used_++);
        return true;
    }
    bool peek(float& out) noexcept {
        if (!ready()) return false;
        out = ring_.at(used_);
        return true;
    }

private:
    bool ready() noexcept {
        if (used_ < seen_) return true;
        seen_ = ring_.len();
        return used_ < seen_;
    }
    SpscRing& ring_;
    std::size_t seen_;
    std::size_t used_ = 0;
};

// Linear interpolation between `held` and the ring's front at `phase`.
// Returns how many samples were produced before the ring ran dry. Phase and
// held live in locals: written through `j`, they might alias `out`, and the
// compiler would reload them for every sample.
std::size_t read(Jitter& j, SpscRing& ring, std::span<float> out, double ratio) noexcept {
    Reader front(ring);
    double phase = j.phase;
    float held = j.held;
    auto next = [&](float& sample) noexcept {
        // The ratio is at most 1.003, so this runs at most twice.
        while (phase >= 1.0) {
            if (!front.take(held)) return false;
            phase -= 1.0;
        }
        if (phase > 0.0) {
            float ahead = 0.0f;
            if (!front.peek(ahead)) return false;
            sample = held + static_cast<float>(phase) * (ahead - held);
        } else {
            sample = held;
        }
        phase += ratio;
        return true;
    };
    std::size_t i = 0;
    while (i < out.size() && next(out[i])) ++i;
    j.phase = phase;
    j.held = held;
    return i;
}

// Blends from the last delivered sample into the new audio; a fade cut
// short by the block end continues in the next call with the next weight.
void apply_fade_in(Jitter& j, std::span<float> produced) noexcept {
    const std::uint64_t count = std::min<std::uint64_t>(produced.size(), j.fade_in);
    for (std::uint64_t k = 0; k < count; ++k) {
        // fade_in <= 64, so k + 65 - fade_in never goes below 1.
        const float g = static_cast<float>(k + Jitter::kFade + 1 - j.fade_in) / kFadeSteps;
        float& s = produced[static_cast<std::size_t>(k)];
        s = g * s + (1.0f - g) * j.last_out;
    }
    j.fade_in -= count;
}

void underrun(Jitter& j, std::span<float> out, std::size_t produced) noexcept {
    const std::size_t m = std::min<std::size_t>(produced, Jitter::kFade);
    float* tail = out.data() + (produced - m);
    for (std::size_t k = 0; k < m; ++k) {
        tail[k] *= static_cast<float>(m - k) / static_cast<float>(m + 1);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end(), 0.0f);
    j.last_out = 0.0f;
    j.started = false;
    j.watching = false;
    j.target = std::min(2 * j.target, Jitter::kMaxTarget);
    j.since_underrun = 0;
}

void finish(Jitter& j, float last, std::uint64_t n) noexcept {
    j.last_out = last;
    j.since_underrun += n;
    if (j.since_underrun >= kRelaxSeconds * j.rate) {
        j.target = std::max(Jitter::kMinTarget, 3 * j.target / 4);
        j.since_underrun = 0;
    }
}

}  // namespace

double Jitter::dead_zone(double error, std::size_t n) noexcept {
    const double below = -static_cast<double>(kDeadZone);
    const double above = static_cast<double>(std::max<std::uint64_t>(kDeadZone, n));
    return error - std::clamp(error, below, above);
}

double Jitter::step_ratio(double integral, double error, std::size_t n) noexcept {
    return 1.0 +
           std::clamp(integral + dead_zone(error, n) * kProportionalGain, -kMaxStep, kMaxStep);
}

bool Jitter::pull(SpscRing& ring, std::span<float> out) noexcept {
    if (out.empty()) return false;
    const std::uint64_t n = out.size();
    trim(*this, ring, n);
    if (!started) try_start(*this, ring, n);
    if (!started) {
        std::fill(out.begin(), out.end(), 0.0f);
        last_out = 0.0f;
        return false;
    }
    const double ratio = drift_ratio(*this, ring.len(), n);
    const std::size_t produced = read(*this, ring, out, ratio);
    apply_fade_in(*this, out.first(produced));
    if (produced < out.size()) {
        underrun(*this, out, produced);
        return true;
    }
    finish(*this, out.back(), n);
    return false;
}

}  // namespace velmo_system::mic
