// IO procedures: cadence, time stamps, stop, realtime checks; listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal_test_util.hpp"
#include "host_time/host_time.hpp"
#include "velmo/realtime.hpp"

using namespace hal;
using namespace std::chrono_literals;

namespace {

// What count_proc records about its calls. The atomics may be read by the test while a clock
// thread is still calling. last_sample_time and monotonic are plain because only the procedure
// writes them, and the tests read monotonic only after device_stop or a manual step has returned.
struct Counter {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> after_stop{0};
    std::atomic<std::uint64_t> first_host{0};
    std::atomic<std::uint64_t> last_host{0};
    // Starts below zero so that a first call stamped 0 passes the strictly-increasing check.
    double last_sample_time = -1;
    bool monotonic = true;
    std::atomic<std::uint64_t> early{0};  // calls made before their time stamp's host time
};

Status count_proc(ObjectId, const TimeStamp* now, const BufferList*, const TimeStamp*,
                  BufferList* out, const TimeStamp*, void* client) {
    auto* c = static_cast<Counter*>(client);
    // Tests set stopped only once device_stop has returned, so a call that sees it here began too
    // late.
    if (c->stopped.load()) c->after_stop.fetch_add(1);
    // Compares the stamp with the real host clock, so early has a meaning only in realtime mode.
    // The cadence test is the one that reads it.
    if (host_time::now_ns() < now->host_time) c->early.fetch_add(1);
    // fetch_add returns the value before the addition, so first_host is stored by the very first
    // call only. Starting the procedure again with the same Counter does not move it.
    if (c->calls.fetch_add(1) == 0) c->first_host.store(now->host_time);
    c->last_host.store(now->host_time);
    // Equal sample times fail too. The flag is never set back to true, so a single bad step
    // anywhere in the run stays visible.
    if (now->sample_time <= c->last_sample_time) c->monotonic = false;
    c->last_sample_time = now->sample_time;
    // Bytes over 4 per float sample over the channel count gives frames: 2048 bytes in two
    // channels are 256 frames. Without output buffers there is no buffers[0] to look at, hence the
    // check.
    if (out->count) c->frames.fetch_add(out->buffers[0].byte_size / 4 / out->buffers[0].channels);
    return 0;
}

// In manual mode time moves only when the test steps it, so counts and time stamps can be compared
// exactly. The span between the first and the tenth call is 2304 frames at 48 kHz, a whole
// 48,000,000 ns, which is why integer equality holds.
TEST(IoProc, ManualStepsRunOneCallPerPeriodWithAdvancingTimeStamps) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spk = w.add_device(haltest::output_device("spk", 256));
    w.set_default_output(spk);
    Counter c;
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(spk, &count_proc, &c, &id), kNoError);
    w.step(3);
    EXPECT_EQ(c.calls.load(), 0u);  // not started
    ASSERT_EQ(device_start(spk, id), kNoError);
    // Taken after the start and before the first step, so no call may carry an earlier stamp.
    const std::uint64_t t0 = w.now_ns();
    w.step(10);
    EXPECT_EQ(c.calls.load(), 10u);
    EXPECT_EQ(c.frames.load(), 2560u);
    EXPECT_TRUE(c.monotonic);
    // Ten periods of 256 frames at 48 kHz: 9 periods between first and last call.
    EXPECT_EQ(c.last_host.load() - c.first_host.load(), 9ull * 256ull * 1000000000ull / 48000ull);
    EXPECT_GE(c.first_host.load(), t0);
    ASSERT_EQ(device_stop(spk, id), kNoError);
    w.step(5);
    EXPECT_EQ(c.calls.load(), 10u);
    EXPECT_EQ(device_destroy_io_proc_id(spk, id), kNoError);
    // The device still exists but the id is gone, so the answer is kIllegalOperation. A device
    // that is gone itself answers kBadObject instead.
    EXPECT_EQ(device_start(spk, id), kIllegalOperation);
}

TEST(IoProc, FaultsOnCreateAndStartAreReported) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spk = w.add_device(haltest::output_device("spk"));
    Counter c;
    IoProcId id = nullptr;
    // The last argument is how many calls the fault hits. With 1, the first create fails and the
    // identical second one goes through.
    w.inject_fault(haltest::fault(sim::Operation::CreateIoProc, 0, kBadDevice, 1));
    EXPECT_EQ(device_create_io_proc_id(spk, &count_proc, &c, &id), kBadDevice);
    ASSERT_EQ(device_create_io_proc_id(spk, &count_proc, &c, &id), kNoError);
    // The status injected here as four characters is the one the next line reads back as
    // kIllegalOperation.
    w.inject_fault(haltest::fault(sim::Operation::Start, 0, fourcc_status("nope"), 1));
    EXPECT_EQ(device_start(spk, id), kIllegalOperation);
    EXPECT_EQ(device_start(spk, id), kNoError);
    // No device has the number 999. This refusal comes from the layer itself, as both injected
    // faults are used up by now.
    EXPECT_EQ(device_create_io_proc_id(999, &count_proc, &c, &id), kBadObject);
}

// Real time: the clock thread sleeps to absolute deadlines, so the number of
// cycles follows the host clock however late single wake-ups are. The checks
// read the deadlines the clock thread stamps on each call, never how long
// the test happened to wait, so a loaded machine only makes it slower.
TEST(IoProc, RealtimeCadenceFollowsTheHostClock) {
    auto& w = sim::World::get();
    w.reset(haltest::realtime());
    auto spk = w.add_device(haltest::output_device("spk", 480));
    Counter c;
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(spk, &count_proc, &c, &id), kNoError);
    ASSERT_EQ(device_start(spk, id), kNoError);
    // 150 periods of 10 ms: 1.49 s of host time between the first and last
    // call. The limit only keeps a broken clock from hanging the suite.
    constexpr std::uint64_t kWanted = 150;
    // A steady clock, so a change of the system's wall clock can neither shorten nor stretch the
    // limit.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (c.calls.load() < kWanted && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    // Stopping before the counters are read matters: calls, first_host and last_host then belong
    // to the same last call. More than kWanted calls may have run by now, so the checks below use
    // the count that was reached.
    ASSERT_EQ(device_stop(spk, id), kNoError);
    const std::uint64_t calls = c.calls.load();
    ASSERT_GE(calls, kWanted);
    // One call per period of host time covered, none skipped or doubled
    // however late the thread woke.
    const std::uint64_t span_ns = c.last_host.load() - c.first_host.load();
    // 480 frames at 48 kHz are 10,000,000 ns, with no remainder to build up over the run.
    const std::uint64_t period_ns = 480ull * 1000000000ull / 48000ull;
    // With 150 calls the span is 1,490,000,000 ns, or 149 periods, one fewer than the calls. A
    // skipped or doubled period would be off by a whole 1, far beyond the tolerance of a
    // thousandth of a period.
    EXPECT_NEAR(double(span_ns) / double(period_ns), double(calls - 1), 1e-3);
    EXPECT_TRUE(c.monotonic);
    // No call comes before its deadline: the clock never runs ahead of the
    // host clock.
    EXPECT_EQ(c.early.load(), 0u);
    EXPECT_GE(host_time::now_ns(), c.last_host.load());
}

// Starts and stops the same procedure twenty times while its clock thread runs, so that the stops
// fall at different points of a cycle. 64 frames at 48 kHz last about 1.33 ms, so a 3 ms round has
// room for a couple of calls.
TEST(IoProc, NoCallAfterStopReturnsWhileTheClockRuns) {
    auto& w = sim::World::get();
    w.reset(haltest::realtime());
    auto spk = w.add_device(haltest::output_device("spk", 64));
    Counter c;
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(spk, &count_proc, &c, &id), kNoError);
    for (int round = 0; round < 20; ++round) {
        // Must be cleared before the start, or the regular calls of this round would be counted as
        // late.
        c.stopped = false;
        ASSERT_EQ(device_start(spk, id), kNoError);
        std::this_thread::sleep_for(3ms);
        ASSERT_EQ(device_stop(spk, id), kNoError);
        // Set only after device_stop has returned. Set any earlier, it would also catch calls that
        // may still run while the stop is in progress.
        c.stopped = true;
    }
    // Some fifteen periods of 64 frames, enough for a stray call to show up in after_stop.
    std::this_thread::sleep_for(20ms);
    // Without a single call the check for late ones would pass while proving nothing.
    EXPECT_GT(c.calls.load(), 0u);
    EXPECT_EQ(c.after_stop.load(), 0u);
    EXPECT_EQ(device_destroy_io_proc_id(spk, id), kNoError);
}

Status stop_self(ObjectId device, const TimeStamp*, const BufferList*, const TimeStamp*,
                 BufferList*, const TimeStamp*, void* client) {
    // The client is a pair of the procedure's own id and its call count, as the id is needed to
    // stop it from within.
    auto* c = static_cast<std::pair<IoProcId, int>*>(client);
    ++c->second;
    // This runs inside the call that is being stopped. A stop that waited here for running calls
    // to end would wait for itself and hang.
    device_stop(device, c->first);
    return 0;
}

TEST(IoProc, AProcedureMayStopItself) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spk = w.add_device(haltest::output_device("spk"));
    std::pair<IoProcId, int> state{nullptr, 0};
    // The new id is written straight into the state the procedure gets. That is early enough,
    // because no call comes before device_start.
    ASSERT_EQ(device_create_io_proc_id(spk, &stop_self, &state, &state.first), kNoError);
    ASSERT_EQ(device_start(spk, state.first), kNoError);
    w.step(4);
    // The first of the four steps makes the call that stops the procedure, so the other three must
    // find nothing to run.
    EXPECT_EQ(state.second, 1);
}

Status allocating_proc(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*,
                       const TimeStamp*, void* client) {
    auto* keep = static_cast<std::vector<int>*>(client);
    keep->push_back(1);  // grows: a heap allocation on the IO thread
    return 0;
}

Status quiet_proc(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList* out,
                  const TimeStamp*, void*) {
    // Writes one sample into memory the layer already provides: no allocation and no lock, so it
    // is the counterpart to allocating_proc.
    auto* s = static_cast<float*>(out->buffers[0].data);
    s[0] = 0.5f;
    return 0;
}

TEST(IoProc, AnAllocatingProcedureIsFlaggedAndAQuietOneIsNot) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spk = w.add_device(haltest::output_device("spk"));
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(spk, &quiet_proc, nullptr, &id), kNoError);
    ASSERT_EQ(device_start(spk, id), kNoError);
    // Creating and starting a procedure may allocate. Resetting after both leaves only the steps
    // in the counts.
    velmo::rt::reset_counts();
    w.step(8);
    EXPECT_EQ(velmo::rt::counts().allocations, 0u);
    // Destroyed while still started: the layer accepts this without a device_stop first.
    ASSERT_EQ(device_destroy_io_proc_id(spk, id), kNoError);

    // Left without a reserve on purpose. An empty vector has to allocate on its first push_back,
    // so the count cannot stay at zero.
    std::vector<int> keep;
    ASSERT_EQ(device_create_io_proc_id(spk, &allocating_proc, &keep, &id), kNoError);
    ASSERT_EQ(device_start(spk, id), kNoError);
    velmo::rt::reset_counts();
    w.step(8);
    EXPECT_GT(velmo::rt::counts().allocations, 0u);
    // The statistics belong to the device, not to the procedure: 8 calls of quiet_proc and 8 of
    // allocating_proc make 16, even though the first id was destroyed in between.
    EXPECT_EQ(w.io_stats(spk).calls, 16u);
    EXPECT_EQ(w.io_stats(spk).durations.calls, 16u);
}

Status locking_proc(ObjectId, const TimeStamp*, const BufferList*, const TimeStamp*, BufferList*,
                    const TimeStamp*, void* client) {
    auto* m = static_cast<hal::rt::Mutex*>(client);
    // The lock must be given back here, or the lock_guard below would block on a mutex its own
    // thread already holds.
    if (m->try_lock()) m->unlock();  // allowed
    std::lock_guard g(*m);           // reported
    return 0;
}

TEST(IoProc, ABlockingLockOnTheIoThreadIsCounted) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spk = w.add_device(haltest::output_device("spk"));
    hal::rt::Mutex m;
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(spk, &locking_proc, &m, &id), kNoError);
    ASSERT_EQ(device_start(spk, id), kNoError);
    velmo::rt::reset_counts();
    w.step(3);
    // One blocking lock in each of three steps. Nobody else uses the mutex, so a lock counts even
    // when it does not have to wait, while a try_lock does not count.
    EXPECT_EQ(velmo::rt::counts().blocking_locks, 3u);
}

// ---- Listeners ----

struct Events {
    // Guards seen, which is filled on the listener queue and emptied on the test's thread.
    std::mutex m;
    std::vector<Selector> seen;
    void add(Selector s) {
        std::lock_guard g(m);
        seen.push_back(s);
    }
    std::vector<Selector> take() {
        std::lock_guard g(m);
        // The exchange leaves seen empty, so a later take returns only what came after this one.
        return std::exchange(seen, {});
    }
};

// Makes one change after another and compares the whole sequence of selectors, so a missing, extra
// or reordered event fails. The two devices are added before the listeners, so their arrival is
// not in the list.
TEST(Listeners, EachChangeFiresTheListenersOfItsAddress) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto spec = haltest::output_device("spk");
    spec.output_data_source = kDataSourceInternalSpeaker;
    auto spk = w.add_device(spec);
    auto mic = w.add_device(haltest::input_device("mic"));
    auto queue = dispatch::Queue::create("test.listeners");
    Events ev;
    // One call may carry several addresses, so each of the n is recorded.
    ListenerBlock block([&ev](std::uint32_t n, const PropertyAddress* a) {
        for (std::uint32_t i = 0; i < n; ++i) ev.add(a[i].selector);
    });
    const PropertyAddress system_addrs[] = {
        {kDevices}, {kDefaultInputDevice}, {kDefaultOutputDevice}};
    for (const auto& a : system_addrs)
        ASSERT_EQ(add_property_listener(kSystemObject, a, queue, block), kNoError);
    const PropertyAddress spk_addrs[] = {
        {kDeviceIsAlive}, {kNominalSampleRate}, {kDataSource, kScopeOutput}};
    for (const auto& a : spk_addrs)
        ASSERT_EQ(add_property_listener(spk, a, queue, block), kNoError);

    w.set_default_input(mic);
    w.set_default_output(spk);
    w.set_nominal_rate(spk, 44100);
    w.set_output_data_source(spk, kDataSourceHeadphones);
    w.add_device(haltest::output_device("usb"));
    w.set_alive(spk, false);  // also moves the default output
    // Events arrive on the queue, not inside the calls above. The barrier lets those already
    // queued finish before the list is taken.
    queue.barrier();
    // Six changes give eight events. The first five give one each, in order; the last, set_alive,
    // gives three: the device's own change, then the moved default output, then the device list.
    EXPECT_EQ(ev.take(), (std::vector<Selector>{kDefaultInputDevice, kDefaultOutputDevice,
                                                kNominalSampleRate, kDataSource, kDevices,
                                                kDeviceIsAlive, kDefaultOutputDevice, kDevices}));
    // A device that is no longer alive is still an object, so its listeners can be removed
    // normally. Removal names the same address, queue and block as the registration.
    for (const auto& a : spk_addrs)
        EXPECT_EQ(remove_property_listener(spk, a, queue, block), kNoError);
    // The first address was already removed in the loop, and a second removal is an error, not a
    // no-op.
    EXPECT_EQ(remove_property_listener(spk, spk_addrs[0], queue, block), kIllegalOperation);
}

TEST(Listeners, NoCallAfterRemovalEvenWhenAlreadyQueued) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto a = w.add_device(haltest::output_device("a"));
    auto b = w.add_device(haltest::output_device("b"));
    auto queue = dispatch::Queue::create("test.removal");
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0}, late{0};
    ListenerBlock block([&](std::uint32_t, const PropertyAddress*) {
        calls.fetch_add(1);
        if (removed.load()) late.fetch_add(1);
    });
    ASSERT_EQ(add_property_listener(kSystemObject, {kDefaultOutputDevice}, queue, block), kNoError);
    // Hold the queue so the events stay queued while the listener goes.
    std::atomic<bool> release{false};
    // Occupies the queue until release is set. It refers to a local of this test, so the test must
    // not return before the barrier below has let it finish.
    queue.async([&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    // Alternates b and a so that successive writes name different devices. The loop ends on a and
    // the later one begins with b, so the change goes on across the removal too.
    for (int i = 0; i < 10; ++i) w.set_default_output(i % 2 ? a : b);
    // Has to return while the queue is still held. If it waited for the queue to drain, the test
    // would hang, as release is set only afterwards.
    ASSERT_EQ(remove_property_listener(kSystemObject, {kDefaultOutputDevice}, queue, block),
              kNoError);
    // Set before the queue is released, so an event left over from the first ten would count as
    // late.
    removed = true;
    release = true;
    for (int i = 0; i < 10; ++i) w.set_default_output(i % 2 ? a : b);
    queue.barrier();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(late.load(), 0);
}

TEST(Listeners, RemovalWaitsForARunningCall) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto a = w.add_device(haltest::output_device("a"));
    auto queue = dispatch::Queue::create("test.running");
    std::atomic<bool> inside{false}, done{false};
    ListenerBlock block([&](std::uint32_t, const PropertyAddress*) {
        inside = true;
        // Keeps the call running long enough for the removal to begin in the middle of it.
        std::this_thread::sleep_for(50ms);
        // The last thing the block does, so seeing it set means that the call had run to its end.
        done = true;
    });
    ASSERT_EQ(add_property_listener(kSystemObject, {kDefaultOutputDevice}, queue, block), kNoError);
    w.set_default_output(a);
    while (!inside.load()) std::this_thread::sleep_for(1ms);
    // The block uses locals of this test by reference. Waiting for the running call is what lets a
    // caller destroy such state once the removal returns.
    ASSERT_EQ(remove_property_listener(kSystemObject, {kDefaultOutputDevice}, queue, block),
              kNoError);
    EXPECT_TRUE(done.load());
}

}  // namespace

namespace {

TEST(IoProc, ARemovedDeviceStopsCallingAndItsIdsAreRefused) {
    auto& w = sim::World::get();
    w.reset(haltest::manual());
    auto a = w.add_device(haltest::output_device("a"));
    auto b = w.add_device(haltest::output_device("b"));
    w.set_default_output(a);
    Counter c;
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(a, &count_proc, &c, &id), kNoError);
    ASSERT_EQ(device_start(a, id), kNoError);
    // Steps only this one device, by two of its periods, which gives the two calls expected below.
    w.step_device(a, 2);
    w.remove_device(a);
    // The removed device cannot be stepped any more, so time is moved on through the other one. A
    // procedure left behind would show up as a third call.
    w.step_device(b, 5);
    EXPECT_EQ(c.calls.load(), 2u);
    // The device is looked up first and is gone, so even an id that was valid gets kBadObject.
    EXPECT_EQ(device_stop(a, id), kBadObject);
    EXPECT_EQ(device_destroy_io_proc_id(a, id), kBadObject);
    EXPECT_EQ(device_create_io_proc_id(a, &count_proc, &c, &id), kBadObject);
}

}  // namespace

namespace {

// Clock threads of this process, by the name the layer gives them.
int clock_threads() {
    int n = 0;
    std::error_code ec;
    // Linux lists each thread of the process as a directory here. Given an error code, the
    // iterator starts out at its end when the directory cannot be opened, and the count is 0.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread may exit between the listing and this read. The getline then fails and the
        // thread is not counted. getline also drops the newline after the name, so the comparison
        // can be exact.
        if (std::getline(comm, name) && name == "hal-io") ++n;
    }
    return n;
}

TEST(IoProc, RemovedDevicesLeakedTheirClockThreads) {
    auto& w = sim::World::get();
    w.reset(haltest::realtime());
    auto keep = w.add_device(haltest::output_device("keep"));
    w.set_default_output(keep);
    const int base = clock_threads();
    EXPECT_EQ(base, 1);
    // Devices of their own clock, and the driver's two devices on one named
    // clock, come and go; the thread count stays where it was.
    w.driver_install("1.0.0");
    // Twenty rounds, so that even one thread left behind per round adds up. The assertion at the
    // end of the loop stops at the first round that leaks.
    for (int i = 0; i < 20; ++i) {
        auto gone = w.add_device(haltest::output_device("gone-" + std::to_string(i)));
        w.driver_load();
        // One thread for the device added here and one shared by the driver's two devices. A
        // thread for each device would give base + 3.
        EXPECT_EQ(clock_threads(), base + 2);
        w.remove_device(gone);
        w.driver_unload();
        // Read without any wait: both removals must have joined their threads by the time they
        // return.
        ASSERT_EQ(clock_threads(), base) << "cycle " << i;
    }
    // Manual mode has no clock threads, so the switch must also end the one of the device that was
    // kept.
    w.reset(haltest::manual());
    EXPECT_EQ(clock_threads(), 0);
}

TEST(IoProc, ANamedClockRunsAgainWhenItsDevicesComeBack) {
    auto& w = sim::World::get();
    w.reset(haltest::realtime());
    w.driver_install("1.0.0");
    w.driver_load();
    // Unloading takes away both devices on the named clock. Loading again must get it running
    // anew, or the procedure below would never be called.
    w.driver_unload();
    w.driver_load();
    // Looked up after the second load, since the first load's device went away with the unload.
    auto loop = *w.find_device(sim::kDriverLoopbackUid);
    Counter c;
    IoProcId id = nullptr;
    ASSERT_EQ(device_create_io_proc_id(loop, &count_proc, &c, &id), kNoError);
    ASSERT_EQ(device_start(loop, id), kNoError);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (c.calls.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Several calls, to show that the clock keeps going and does not just fire once.
    EXPECT_GE(c.calls.load(), 3u);
    // The clock thread writes to c, so the procedure has to be stopped before c goes out of scope.
    EXPECT_EQ(device_stop(loop, id), kNoError);
    w.reset(haltest::manual());
}

TEST(IoProc, ADeviceRemovedByAScheduledActionHasItsClockThreadJoined) {
    auto& w = sim::World::get();
    w.reset(haltest::realtime());
    auto keep = w.add_device(haltest::output_device("keep"));
    auto gone = w.add_device(haltest::output_device("gone"));
    w.set_default_output(keep);
    ASSERT_EQ(clock_threads(), 2);
    std::atomic<bool> ran{false};
    // The action runs with the world's lock held: the thread of the removed
    // device cannot be joined there, only once the action is over.
    w.schedule(0ms, [&] {
        w.remove_device(gone);
        ran = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Both conditions are needed: ran turns true inside the action, while the thread is joined
    // only after it. Waiting for ran alone could still count two threads.
    while ((!ran.load() || clock_threads() != 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(clock_threads(), 1);
    w.reset(haltest::manual());
}

}  // namespace

namespace {

// A clock running ppm parts per million fast gives that many more frames a
// host second, from its spec or from a change at run time, and the
// driver's two devices drift together, so the loopback keeps reaching the
// microphone exactly kDriverLatencyFrames later.
TEST(IoProc, AClockOffsetInPpmChangesTheFramesPerHostSecond) {
    // Frames expected in 10 s are 480,000 times (1 + ppm / 1,000,000): 100 ppm adds 48, -100 ppm
    // takes away 48 and 250 ppm adds 120.
    struct Case {
        double spec_ppm;
        double set_ppm;                  // applied after the first 10 s; NaN: left alone
        double want_first, want_second;  // frames in each 10 s
    };
    const Case cases[] = {
        {0, 0, 480000, 480000},
        {100, NAN, 480048, 480048},
        {-100, 250, 479952, 480120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.spec_ppm << " ppm, then " << c.set_ppm);
        auto& w = sim::World::get();
        w.reset(haltest::manual());
        auto spec = haltest::output_device("spk", 256);
        spec.clock_ppm = c.spec_ppm;
        auto spk = w.add_device(spec);
        Counter counter;
        IoProcId id = nullptr;
        ASSERT_EQ(device_create_io_proc_id(spk, &count_proc, &counter, &id), kNoError);
        ASSERT_EQ(device_start(spk, id), kNoError);
        w.advance(10s);
        const double first = static_cast<double>(counter.frames.load());
        // Frames are counted a whole buffer at a time, so the total can be up to one buffer of 256
        // away from the exact figure.
        EXPECT_NEAR(first, c.want_first, 256.0);
        // NaN is passed on as well. The second row expects the 100 ppm of the spec to stay in
        // force.
        w.set_clock_ppm(spk, c.set_ppm);
        w.advance(10s);
        EXPECT_NEAR(static_cast<double>(counter.frames.load()) - first, c.want_second, 256.0);
        double rate = 0;
        ASSERT_EQ(haltest::read(spk, kNominalSampleRate, rate), kNoError);
        EXPECT_EQ(rate, 48000.0);  // the nominal rate stays what it was
        ASSERT_EQ(device_stop(spk, id), kNoError);
    }

    auto& w = sim::World::get();
    w.reset(haltest::manual());
    w.driver_install("1.0.0");
    w.driver_load();
    const auto loop = *w.find_device(sim::kDriverLoopbackUid);
    const auto mic = *w.find_device(sim::kDriverMicUid);
    // Set on the loopback only. The microphone has to follow because the two share one clock.
    w.set_clock_ppm(loop, 300);
    w.advance(60s);  // 864 frames of drift: more than a cycle, had the microphone kept time
    // The loopback's cycle runs when its period begins, the microphone's when it ends.
    EXPECT_EQ(w.cycles(mic) + 1, w.cycles(loop));
    // 2,880,000 frames in 60 s plus 300 ppm of them, 864, make 2,880,864. That is about 5626.7
    // cycles of 512, so a whole number of cycles can miss it by less than one. No procedure is
    // started here: the devices' cycles run without one.
    EXPECT_NEAR(static_cast<double>(w.cycles(loop)) * 512.0, 2880864.0, 512.0);
}

}  // namespace
