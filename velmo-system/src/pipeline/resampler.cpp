/*
 * Converts audio between sample rates in fixed chunks and queues samples between blocks of other
 * sizes. Resampler::create reduces the two rates to a whole-number ratio, picks the chunk length
 * and has Impl design its filter; process then turns the input chunk of every channel into an
 * output chunk and carries a tail into the next call. resample wraps this for interleaved audio,
 * while SampleQueue and RateConverter supply the buffering around it. FFTW plans are made and
 * destroyed under one mutex, but running them needs no lock.
 */
#include "velmo_system/resampler.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <numeric>

namespace velmo_system {
namespace {

// Other libraries of the program plan FFTW transforms behind their own locks;
// FFTW's own planner lock makes every planner call, ours and theirs, safe.
void make_planner_thread_safe() {
    // call_once also makes other threads wait until the first call has finished, so none of them
    // plans before the lock is in place.
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

std::mutex& plan_mutex() {
    static std::mutex m;
    return m;
}

// Kaiser window stop-band target: ~100 dB keeps aliasing and pass-band ripple
// well below the 90 dB the system filter needs.
constexpr double kStopbandDb = 100.0;

// Modified Bessel function I0 as a power series, each term made from the one before by the factor
// q / k^2. For x = 2, q is 1 and the sum runs 1 + 1 + 0.25 + 0.0278 + ..., about 2.2796. It stops
// once a term is too small to change a double.
double bessel_i0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Owns memory from FFTW's allocator, which aligns it for SIMD and needs fftwf_free. Copying is
// deleted because two owners would free the same block.
struct FloatBuffer {
    float* p = nullptr;
    explicit FloatBuffer(std::size_t n) : p(fftwf_alloc_real(n)) { std::fill(p, p + n, 0.0f); }
    ~FloatBuffer() { fftwf_free(p); }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
};

// As FloatBuffer, for n complex values; they are cleared as 2 n floats, since fftwf_complex is a
// pair of floats.
struct ComplexBuffer {
    fftwf_complex* p = nullptr;
    explicit ComplexBuffer(std::size_t n) : p(fftwf_alloc_complex(n)) {
        std::fill(reinterpret_cast<float*>(p), reinterpret_cast<float*>(p) + 2 * n, 0.0f);
    }
    ~ComplexBuffer() { fftwf_free(p); }
    ComplexBuffer(const ComplexBuffer&) = delete;
    ComplexBuffer& operator=(const ComplexBuffer&) = delete;
};

}  // namespace

// Overlap-add: each input chunk of L_in frames is zero-padded to 2 L_in,
// transformed, multiplied by a low-pass filter of at most L_in + 1 taps (so
// the linear convolution never wraps), and its bins are carried into a
// spectrum of 2 L_out bins. The two transform sizes span the same time, so
// the inverse of 2 L_out samples is the band-limited result at the output
// rate; its first half plus the previous chunk's tail is the output chunk.
struct Resampler::Impl {
    std::size_t in_frames;
    std::size_t out_frames;
    // In output frames and rounded down: 80 for a 160-frame chunk, 73 for 147.
    std::size_t delay;
    std::size_t nch;
    // The smaller spectrum sets the limit: going from 147 to 160 frames, bins 0 to 147 are
    // carried, which makes 148.
    std::size_t shared_bins;                  // bins carried from the input to the output spectrum
    FloatBuffer time_in;                      // 2 L_in
    ComplexBuffer spec_in;                    // L_in + 1
    ComplexBuffer spec_out;                   // L_out + 1
    FloatBuffer time_out;                     // 2 L_out
    std::vector<std::complex<float>> filter;  // L_in + 1 bins, scaled by 1 / (2 L_in)
    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    // Second half of the previous inverse transform, per channel; the only signal state that
    // passes from one chunk to the next.
    std::vector<std::vector<float>> overlap;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    Impl(std::size_t lin, std::size_t lout, std::size_t channels)
        : in_frames(lin),
          out_frames(lout),
          delay(lout / 2),
          nch(channels),
          shared_bins(std::min(lin, lout) + 1),
          time_in(2 * lin),
          spec_in(lin + 1),
          spec_out(lout + 1),
          time_out(2 * lout),
          filter(lin + 1),
          inputs(channels, std::vector<float>(lin, 0.0f)),
          outputs(channels, std::vector<float>(lout, 0.0f)),
          overlap(channels, std::vector<float>(lout, 0.0f)) {
        // Must come before any planning. FFTW_ESTIMATE leaves the arrays untouched while planning,
        // so the buffers keep their zeros. A plan that fails stays null, which create checks.
        make_planner_thread_safe();
        std::lock_guard lock(plan_mutex());
        forward =
            fftwf_plan_dft_r2c_1d(static_cast<int>(2 * lin), time_in.p, spec_in.p, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * lout), spec_out.p, time_out.p,
                                        FFTW_ESTIMATE);
    }

    ~Impl() {
        // Destroying a plan changes the planner's shared data too, so it takes the same lock as
        // planning.
        std::lock_guard lock(plan_mutex());
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // A Kaiser-windowed sinc at the input rate, centred so that the delay is
    // exactly `delay` output frames: delay * L_in / L_out input frames.
    void design(double in_rate, double out_rate) {
        const double lin = static_cast<double>(in_frames);
        // The centre may fall between two samples, since the sinc is evaluated at fractional
        // positions. From 160 to 147 frames, delay is 73 and the centre is 73 * 160 / 147 = 79.46.
        const double centre = static_cast<double>(delay) * lin / static_cast<double>(out_frames);
        // With a one-frame output chunk delay and centre are 0; the floor of 0.5 prevents a
        // division by zero below and leaves a single tap.
        const double half = std::max(centre, 0.5);
        const double nyquist = std::min(in_rate, out_rate) / 2.0;
        // Kaiser's formulas give the window shape from the stop-band target (beta is about 10.06)
        // and the transition width from the filter length. From 44100 to 48000 Hz with 147-frame
        // input, the width is about 1923 Hz.
        const double beta = 0.1102 * (kStopbandDb - 8.7);
        const double transition = (kStopbandDb - 7.95) / (14.36 * 2.0 * half) * in_rate;
        // The cutoff lies half a transition below the lower Nyquist frequency, so the stop band
        // begins there: 22050 - 961 gives about 21088 Hz. For very short filters the floor keeps
        // at least half the band.
        const double cutoff = std::max(nyquist - transition / 2.0, nyquist * 0.5);
        const double fc = cutoff / in_rate;  // cycles per input sample
        const double i0b = bessel_i0(beta);
        std::vector<double> taps(2 * in_frames, 0.0);
        double sum = 0.0;
        for (std::size_t n = 0; n <= in_frames; ++n) {
            const double t = static_cast<double>(n) - centre;
            const double r = t / half;
            // Outside the window the tap stays 0; the square root below has no real value there.
            if (std::abs(r) > 1.0) continue;
            const double x = 2.0 * fc * t;
            const double sinc =
                x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0b;
            taps[n] = 2.0 * fc * sinc * w;
            sum += taps[n];
        }
        // Unit gain at DC, and the inverse transform's factor 2 L_in folded in.
        const double scale = 1.0 / (sum * 2.0 * lin);
        // FFTW does not normalise: a constant input of 1 gives 2 L_in in bin 0, and the inverse
        // copies that to each output sample. Scaling by the input length therefore keeps the
        // level, whatever the output length.
        for (std::size_t n = 0; n < 2 * in_frames; ++n) {
            time_in.p[n] = static_cast<float>(taps[n] * scale);
        }
        fftwf_execute_dft_r2c(forward, time_in.p, spec_in.p);
        const auto* bins = reinterpret_cast<const std::complex<float>*>(spec_in.p);
        std::copy(bins, bins + in_frames + 1, filter.begin());
        std::fill(time_in.p, time_in.p + 2 * in_frames, 0.0f);
    }

    // The transform buffers are shared by all channels and refilled for each one, so two calls on
    // the same object must not overlap.
    void process() noexcept {
        auto* si = reinterpret_cast<std::complex<float>*>(spec_in.p);
        auto* so = reinterpret_cast<std::complex<float>*>(spec_out.p);
        for (std::size_t c = 0; c < nch; ++c) {
            std::copy(inputs[c].begin(), inputs[c].end(), time_in.p);
            // The zero half gives the filter's tail room; without it the end of the convolution
            // would wrap onto the start of the chunk.
            std::fill(time_in.p + in_frames, time_in.p + 2 * in_frames, 0.0f);
            fftwf_execute_dft_r2c(forward, time_in.p, spec_in.p);
            for (std::size_t k = 0; k < shared_bins; ++k) so[k] = si[k] * filter[k];
            // Going up in rate, the bins above the input's band are cleared, 148 to 160 in the 147
            // to 160 case. This is needed each time because the complex-to-real transform
            // overwrites its input.
            for (std::size_t k = shared_bins; k <= out_frames; ++k) so[k] = {0.0f, 0.0f};
            fftwf_execute_dft_c2r(inverse, spec_out.p, time_out.p);
            auto& out = outputs[c];
            auto& tail = overlap[c];
            for (std::size_t i = 0; i < out_frames; ++i) {
                out[i] = time_out.p[i] + tail[i];
                tail[i] = time_out.p[out_frames + i];
            }
        }
    }
};

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file. A move hands over the pointer, so plans
// and buffers keep their addresses; the moved-from object has no Impl, and its accessors must not
// be called.
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

velmo::Result<Resampler, std::string> Resampler::create(std::uint32_t in_rate,
                                                        std::uint32_t out_rate,
                                                        std::size_t requested_chunk,
                                                        std::size_t channels) {
    if (in_rate == 0 || out_rate == 0) {
        return velmo::Err(std::string("sample rates must be above 0 Hz"));
    }
    if (channels == 0) return velmo::Err(std::string("no channels"));
    const std::uint64_t g = std::gcd(in_rate, out_rate);
    const std::uint64_t a = in_rate / g;
    const std::uint64_t b = out_rate / g;
    const std::uint64_t want = std::max<std::uint64_t>(requested_chunk, 1);
    // Rounds the request up to a multiple of the reduced input rate. For 44100 to 48000 Hz, a is
    // 147 and b is 160: a request of 147 gives k = 1, while 200 gives k = 2 and chunks of 294 and
    // 320 frames.
    const std::uint64_t k = std::max<std::uint64_t>(1, (want + a - 1) / a);
    // Comparing k with a quotient avoids multiplying first, so k * a and k * b cannot overflow
    // before the check.
    if (a > kMaxChunk || b > kMaxChunk || k > kMaxChunk / a || k > kMaxChunk / b) {
        return velmo::Err(std::string("the chunk would be longer than ") +
                          std::to_string(kMaxChunk) + " frames");
    }
    auto impl = std::make_unique<Impl>(static_cast<std::size_t>(k * a),
                                       static_cast<std::size_t>(k * b), channels);
    if (impl->forward == nullptr || impl->inverse == nullptr) {
        return velmo::Err(std::string("could not plan the transforms"));
    }
    impl->design(in_rate, out_rate);
    return Resampler(std::move(impl));
}

std::size_t Resampler::input_frames() const noexcept {
    return impl_->in_frames;
}
std::size_t Resampler::output_frames() const noexcept {
    return impl_->out_frames;
}
std::size_t Resampler::output_delay() const noexcept {
    return impl_->delay;
}
std::size_t Resampler::channels() const noexcept {
    return impl_->nch;
}
// The caller fills this span with input_frames() samples before process; output() then shows the
// result until the next process call. channel is not range-checked.
std::span<float> Resampler::input(std::size_t channel) noexcept {
    return impl_->inputs[channel];
}
std::span<const float> Resampler::output(std::size_t channel) const noexcept {
    return impl_->outputs[channel];
}
void Resampler::process() noexcept {
    impl_->process();
}
// Only the overlap has to be cleared, since the caller writes the inputs anew. The filter and the
// plans stay, so no planning takes place.
void Resampler::reset() noexcept {
    for (auto& t : impl_->overlap) std::fill(t.begin(), t.end(), 0.0f);
}

// Converts one chunk of interleaved audio; samples beyond that chunk are ignored. On false neither
// output nor the resampler's state has changed.
bool resample(Resampler& resampler, std::size_t channels, std::span<const float> input,
              std::span<float> output) noexcept {
    const std::size_t fin = resampler.input_frames();
    const std::size_t fout = resampler.output_frames();
    // The channel count is compared first: create refuses zero channels, so a matching count
    // cannot divide by zero.
    if (channels != resampler.channels() || input.size() / channels < fin ||
        output.size() / channels < fout) {
        return false;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        auto dst = resampler.input(c);
        for (std::size_t i = 0; i < fin; ++i) dst[i] = input[i * channels + c];
    }
    resampler.process();
    for (std::size_t c = 0; c < channels; ++c) {
        auto src = resampler.output(c);
        for (std::size_t i = 0; i < fout; ++i) output[i * channels + c] = src[i];
    }
    return true;
}

SampleQueue::SampleQueue(std::size_t capacity) : data_(capacity, 0.0f) {}

// Stores what fits and returns that number; the rest of the span is not taken. It does not
// allocate.
std::size_t SampleQueue::try_push(std::span<const float> samples) noexcept {
    const std::size_t n = std::min(samples.size(), free());
    const std::size_t cap = data_.size();
    // The test for 0 avoids a remainder by zero in an empty-capacity queue, where the loop does
    // not run either.
    std::size_t tail = cap == 0 ? 0 : (head_ + size_) % cap;
    for (std::size_t i = 0; i < n; ++i) {
        data_[tail] = samples[i];
        tail = tail + 1 == cap ? 0 : tail + 1;
    }
    size_ += n;
    return n;
}

// Takes all samples, growing if needed. With capacity 4, head_ 3 and 3 samples held, pushing 3
// more allocates max(8, 6) = 8; the old samples move to 0 to 2 and the new ones follow at 3 to 5.
void SampleQueue::push(std::span<const float> samples) {
    if (samples.size() > free()) {
        // Unroll into a larger buffer, oldest sample first.
        std::vector<float> grown(std::max(data_.size() * 2, size_ + samples.size()), 0.0f);
        const std::size_t had = pop(std::span<float>(grown.data(), size_));
        data_ = std::move(grown);
        head_ = 0;
        size_ = had;
    }
    try_push(samples);
}

// Adds at most the free space, without growing, so the capacity must already allow for the wanted
// silence.
void SampleQueue::push_zeros(std::size_t count) noexcept {
    const std::size_t n = std::min(count, free());
    const std::size_t cap = data_.size();
    std::size_t tail = cap == 0 ? 0 : (head_ + size_) % cap;
    for (std::size_t i = 0; i < n; ++i) {
        data_[tail] = 0.0f;
        tail = tail + 1 == cap ? 0 : tail + 1;
    }
    size_ += n;
}

std::size_t SampleQueue::pop(std::span<float> out) noexcept {
    const std::size_t n = std::min(out.size(), size_);
    const std::size_t cap = data_.size();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = data_[head_];
        head_ = head_ + 1 == cap ? 0 : head_ + 1;
    }
    size_ -= n;
    // An empty queue starts again at index 0, so the next samples are stored without a wrap if
    // they fit.
    if (size_ == 0) head_ = 0;
    return n;
}

// resampler_ must be declared first, as the other members are sized from it. From 44100 to 48000
// Hz the queue holds 16 * 147 + 8192 = 10544 samples, and the latency is 160 + 80 = 240 output
// frames, or 5 ms.
RateConverter::RateConverter(Resampler resampler)
    : resampler_(std::move(resampler)),
      fifo_(16 * resampler_.input_frames() + 8192),
      input_(resampler_.input_frames(), 0.0f),
      output_(resampler_.output_frames(), 0.0f),
      latency_(resampler_.output_frames() + resampler_.output_delay()) {}

// Handles a single channel. Below 300 Hz the requested chunk becomes 0, which Resampler::create
// raises to 1.
velmo::Result<RateConverter, Error> RateConverter::create(std::uint32_t from, std::uint32_t to) {
    auto r = Resampler::create(from, to, from / 300, 1);
    if (!r) {
        return velmo::Err(Error::message("resampler " + std::to_string(from) + " -> " +
                                         std::to_string(to) + ": " + r.error()));
    }
    return RateConverter(std::move(*r));
}

}  // namespace velmo_system
