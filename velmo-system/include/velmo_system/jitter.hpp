// Jitter: the adaptive jitter buffer between the microphone's processing
// thread and an output procedure. The two sides run on independent clocks
// and move blocks of their own sizes through an SpscRing; `pull` turns what
// the ring holds into exactly the block the output device asks for.
//
//   mic::Jitter jitter;                              // one per output procedure
//   bool underrun = jitter.pull(*ring, block);       // in the IO procedure
//   slack = jitter.target;                           // what the procedure publishes
//
// What it does, per call of n samples:
//   - waits, giving silence, until the ring holds n + target + 1 samples
//     as seen from its worst phase (below), then starts and fades in over
//     64 samples from the last sample it gave;
//   - cuts an overgrown backlog (above max(3n + 2 target, n + target +
//     100 ms)) back to n + target + 1 samples, with the same fade-in;
//   - steers the fill level toward n + target by reading with linear
//     interpolation at a step ratio within 1 +- 0.003 (a proportional term
//     and an integral term updated every 250 ms);
//   - on an underrun fades the last 64 samples out, gives silence, doubles
//     the target (at most 4096) and waits to start again; after 5 s without
//     an underrun it shrinks the target to 3/4 (at least 256).
//
// Where it starts. Blocks arrive whole, so the first pull that finds
// n + target + 1 samples may find up to a producer block more, depending
// on where in the producer's cycle it falls; with equal clocks the level
// then stays there, and the route's delay would be up to a block longer
// than its reported figure (which counts the fill at n + target at the
// moment just before a block arrives). So while waiting, every pull notes
// the producer's lead over this side's clock, samples written minus
// samples asked for; the lowest lead marks the pull just before a block
// arrives, where the fill is lowest. The start keeps n + target + 1 plus
// how far the current lead is above that lowest one and skips the rest,
// silently, as nothing has been played: the lowest fill then sits at the
// set point whatever the phase, and the delay is the producer's worst lag
// seen plus n + target + 1.
//
// Measuring the fill level for the drift control. Blocks arrive and leave
// whole, so the fill seen at a pull swings over a block cycle; both terms
// therefore work from one fixed phase of that cycle, the lowest fill seen
// in a 250 ms window (the level that matters for an underrun; until the
// first window after a start or a cut closes, the fill at that moment).
// The fill counts what lies ahead of the read position: a sample the
// position has already passed (phase 1 between calls, with equal clocks)
// is spoken for. A window outside the dead zone moves the level only after
// kConfirmWindows in a row outside on the same side: a late producer block
// lowers one window's minimum by a block, and taken for drift it would
// charge the integral for good.
// With two clocks at exactly the same rate that minimum is constant and,
// after the start above, at the set point. When the watch missed the
// producer's worst phase, or a trim cut at another phase, it sits up to a
// block above; a dead zone of +-64 samples would take that constant offset
// for drift: the integral would charge and never come back to exactly
// zero, and every sample would be interpolated for good. So the dead zone
// reaches one pull block above n + target (at least 64) and 64 below.
// Equal clocks keep the step ratio at exactly 1, and the output is the
// input delayed, bit for bit, after the fade-in. Below the set point the
// zone stays narrow because that side eats the safety margin. Real drift
// still walks the level out of the zone (in steps of a block: the lowest
// fill only moves when a whole block's worth has slipped), and the
// integral then learns the rate difference and pulls the level back.
//
// Threads: a Jitter belongs to one output procedure and is only used on its
// IO thread; the ring's consumer side is that same thread. `pull` is
// realtime: no allocation, no lock, no system call; one pass over the block.
// The fields are plain data so the procedure can publish `target` and tests
// can set up a state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "velmo/realtime.hpp"
#include "velmo_system/spsc_ring.hpp"

namespace velmo_system::mic {

struct Jitter {
    static constexpr std::uint64_t kMinTarget = 256;
    static constexpr std::uint64_t kMaxTarget = 4096;
    static constexpr std::uint64_t kFade = 64;
    static constexpr std::uint64_t kNoWindowMin = std::numeric_limits<std::uint64_t>::max();
    // The step ratio stays within 1 +- kMaxStep.
    static constexpr double kMaxStep = 0.003;
    // The dead zone's reach below n + target; above, max(this, n).
    static constexpr std::int64_t kDeadZone = 64;
    // Windows in a row outside the dead zone, on one side, before the
    // control takes their level for drift (1 s).
    static constexpr std::uint32_t kConfirmWindows = 4;

    std::uint64_t target = kMinTarget;        // wanted safety margin, samples
    std::uint64_t since_underrun = 0;         // samples since the last underrun or relaxation
    std::uint64_t rate = 48000;               // the ring's sample rate, Hz
    double phase = 0.0;                       // read position between held and the ring's front
    double level = 0.0;                       // fill level the drift control works from
    std::uint64_t window_min = kNoWindowMin;  // lowest fill in the current window
    std::uint64_t window_len = 0;             // samples delivered in the current window
    int last_side = 0;  // where the last window's minimum fell: -1 below the zone, 0 in, 1 above
    std::uint32_t side_windows = 0;  // windows in a row on that side
    double integral = 0.0;                    // integral term of the drift control
    std::uint64_t fade_in = 0;                // fade-in samples still to apply
    float held = 0.0f;                        // last sample taken out of the ring
    float last_out = 0.0f;                    // last sample delivered
    bool started = false;
    // Before the first start, watch the producer for this many samples of
    // this side's clock even when the ring already holds enough (0: start
    // as soon as it does). Blocks of two clocks line up in a pattern that
    // can take a while to show its worst case; the render procedure watches
    // one control window. Cleared by the first start: after an underrun
    // the route restarts as soon as it can.
    std::uint64_t watch_first = 0;
    // While waiting to start: how far the producer has run ahead of this
    // side's clock (samples written minus samples asked for), at its lowest
    // since the ring last had something to give. See `pull`.
    bool watching = false;
    std::uint64_t asked = 0;      // written() - len() at the first look, + n per pull since
    std::uint64_t watch_end = 0;  // `asked` from which a start may happen
    std::int64_t lowest_lead = 0;

    // Fills all of `out` (at most the caller's block of 4096 samples) from
    // `ring`; true when the ring ran dry in this call. An empty `out` does
    // nothing.
    VELMO_REALTIME bool pull(SpscRing& ring, std::span<float> out) noexcept;

    // The dead-zone excess of `error` (samples away from n + target) for
    // blocks of `n`: 0 from -64 to max(64, n), the distance beyond otherwise.
    static double dead_zone(double error, std::size_t n) noexcept;
    // The step ratio for an integral term and an error: 1 + clamp(integral +
    // dead_zone(error) * 2e-5, -0.003, 0.003).
    static double step_ratio(double integral, double error, std::size_t n) noexcept;
};

}  // namespace velmo_system::mic
