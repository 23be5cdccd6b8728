// The microphone side's device directory on the simulated hardware: input
// resolution with and without a choice, recognising the application's own
// devices, and the neutral answers when properties cannot be read.
#include "velmo_system/mic_devices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hal/sim.hpp"

namespace velmo_system::macos_mic {
namespace {

namespace sim = hal::sim;

// Builds a device that can only record. USB is the default transport because resolution singles
// out built-in devices, so a test has to ask for one explicitly.
sim::DeviceSpec input(const std::string& uid, const std::string& name,
                      std::uint32_t transport = hal::kTransportUsb) {
    sim::DeviceSpec d;
    d.uid = uid;
    d.name = name;
    d.input_channels = 1;
    d.output_channels = 0;
    d.transport = transport;
    return d;
}

sim::DeviceSpec output(const std::string& uid, const std::string& name) {
    sim::DeviceSpec d;
    d.uid = uid;
    d.name = name;
    d.input_channels = 0;
    d.output_channels = 2;
    return d;
}

// The functions under test take no world argument; they see whatever this shared world holds. It
// is therefore reset before each test and again afterwards, so that no devices or faults reach
// other tests.
class Directory : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Config c;
        c.mode = sim::ClockMode::Manual;
        w.reset(c);
    }
    void TearDown() override { w.reset(); }
    hal::ObjectId add(const sim::DeviceSpec& spec) { return w.add_device(spec); }

    sim::World& w = sim::World::get();
};

// Each row sets exactly one of device and error; the loop takes a non-null error to mean that
// resolution must fail.
struct ChoiceCase {
    const char* choice;
    const char* device;  // UID of the expected device, or null
    const char* error;   // expected text, or null
};

// A choice may be a UID or a name, compared exactly, so "built-in microphone" in lower case finds
// nothing. Devices without input are passed over even when their UID matches: "dual" skips the
// output with that UID and ends at the input with that name, dual-in.
TEST_F(Directory, ResolveInputWithAChoice) {
    add(output("spk", "Speakers"));
    add(input("usb-a", "USB Mic"));
    add(input("BuiltInMic", "Built-in Microphone", hal::kTransportBuiltIn));
    add(input("twin-a", "Twin"));
    add(input("twin-b", "Twin"));
    add(output("dual", "Dual Out"));  // a UID without input streams ...
    add(input("dual-in", "dual"));    // ... and an input named like it
    // The application's own three devices get an input here, so they are found and then refused,
    // rather than reported as not connected. The microphone has a text of its own that mentions
    // feedback; the other two share a shorter one.
    add(input("ca.durnix.velmo.mic", "velmo Microphone", hal::kTransportVirtual));
    add(input("ca.durnix.velmo.loopback", "velmo Loopback", hal::kTransportVirtual));
    add(input("com.durnix.velmo.aggregate", "Filter Aggregate", hal::kTransportAggregate));

    const ChoiceCase cases[] = {
        {"BuiltInMic", "BuiltInMic", nullptr},
        {"USB Mic", "usb-a", nullptr},
        {"Twin", "twin-a", nullptr},  // the first in the hardware's order
        {"twin-b", "twin-b", nullptr},
        {"dual", "dual-in", nullptr},
        {"spk", nullptr, "the microphone \"spk\" is not connected"},
        {"Speakers", nullptr, "the microphone \"Speakers\" is not connected"},
        {"built-in microphone", nullptr, "the microphone \"built-in microphone\" is not connected"},
        {"", nullptr, "the microphone \"\" is not connected"},
        {"velmo Microphone", nullptr,
         "velmo Microphone cannot clean itself (that would feed back); pick your real microphone"},
        {"ca.durnix.velmo.mic", nullptr,
         "velmo Microphone cannot clean itself (that would feed back); pick your real microphone"},
        {"ca.durnix.velmo.loopback", nullptr,
         "velmo Microphone cannot clean itself; pick your real microphone"},
        {"velmo Loopback", nullptr,
         "velmo Microphone cannot clean itself; pick your real microphone"},
        {"com.durnix.velmo.aggregate", nullptr,
         "velmo Microphone cannot clean itself; pick your real microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice);
        // The string makes this an explicit choice even when it is empty, so "" is reported as not
        // connected instead of falling back to the default input.
        const auto r = resolve_input(std::string(c.choice));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // A failed result holds no device, so the checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->device, *w.find_device(c.device));
        // An explicit choice is used as it stands; notes belong to the path without a choice.
        EXPECT_FALSE(r->note);
    }
}

TEST_F(Directory, ResolveInputNotConnectedWhenTheDeviceIsGone) {
    const hal::ObjectId usb = add(input("usb-a", "USB Mic"));
    w.remove_device(usb);
    const auto r = resolve_input(std::string("usb-a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the microphone \"usb-a\" is not connected");
}

// The transport flag has an effect only together with with_builtin. The note field holds just the
// end of the text, the name of the device used instead; the test puts kNote in front.
struct DefaultCase {
    const char* name;
    const char* default_uid;  // null: no default input
    bool with_builtin;
    bool builtin_transport_unreadable;
    const char* device;  // expected UID, or null for an error
    const char* note;    // expected note, or null
};

// Without a choice, the default input is used if it is a real microphone, then the built-in one,
// then the first real input in hardware order. A note is expected in the rows where a default is
// set but passed over, and not when there is no default at all.
TEST_F(Directory, ResolveInputWithoutAChoice) {
    const char* kNote = "the default input is velmo Microphone, so velmo listens to ";
    const DefaultCase cases[] = {
        {"default is real", "usb-a", true, false, "usb-a", nullptr},
        {"default is ours", "ca.durnix.velmo.mic", true, false, "BuiltInMic",
         "Built-in Microphone"},
        {"no default", nullptr, true, false, "BuiltInMic", nullptr},
        {"default cannot record", "spk", true, false, "BuiltInMic", "Built-in Microphone"},
        {"no built-in", "ca.durnix.velmo.mic", false, false, "usb-a", "USB Mic"},
        {"transport unreadable", nullptr, true, true, "usb-a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once per test, not per row. Without this call the built-in
        // microphone of earlier rows would still be there for the "no built-in" row.
        SetUp();
        add(output("spk", "Speakers"));
        // Added ahead of the USB microphones, so simply taking the first input would wrongly pick
        // the application's own device.
        add(input("ca.durnix.velmo.mic", "velmo Microphone", hal::kTransportVirtual));
        add(input("usb-a", "USB Mic"));
        add(input("usb-b", "USB Mic 2"));
        if (c.with_builtin) {
            const auto builtin =
                add(input("BuiltInMic", "Built-in Microphone", hal::kTransportBuiltIn));
            if (c.builtin_transport_unreadable) {
                // The fault is tied to this one device. With its transport unreadable it can't be
                // recognised as built-in, so the first real input, usb-a, is expected.
                w.inject_fault({sim::Operation::Get, hal::kTransportType, builtin,
                                hal::kUnspecifiedError, -1});
            }
        }
        // 0 means that no default input is set. The lookup is dereferenced unchecked, so the row's
        // default must already have been added.
        w.set_default_input(c.default_uid ? *w.find_device(c.default_uid) : 0);
        const auto r = resolve_input(std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->device, *w.find_device(c.device));
        if (c.note) {
            ASSERT_TRUE(r->note);
            EXPECT_EQ(*r->note, std::string(kNote) + c.note);
        } else {
            EXPECT_FALSE(r->note) << *r->note;
        }
    }
}

TEST_F(Directory, ResolveInputWithoutARealMicrophone) {
    const auto ours = add(input("ca.durnix.velmo.mic", "velmo Microphone", hal::kTransportVirtual));
    add(output("spk", "Speakers"));
    // The application's own microphone is the only input here. It is not accepted as a last
    // resort, whether it is the default or no default is set.
    for (const hal::ObjectId def : {hal::ObjectId{0}, ours}) {
        w.set_default_input(def);
        const auto r = resolve_input(std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "there is no microphone");
    }
}

// The driver's own devices as the stand-in hardware makes them, with its
// microphone as the system default input.
TEST_F(Directory, WithTheDriverLoadedItsMicrophoneIsNeverTheInput) {
    add(input("usb-a", "USB Mic"));
    const auto builtin = add(input("BuiltInMic", "Built-in Microphone", hal::kTransportBuiltIn));
    w.driver_install("1.0.0");
    // The two driver devices are looked up only after this, since they have to exist by then.
    w.driver_load();
    const auto mic = device_for_uid(kMicUid);
    const auto loopback = device_for_uid(kLoopbackUid);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(loopback);
    EXPECT_TRUE(is_ours(*mic));
    EXPECT_TRUE(is_ours(*loopback));
    EXPECT_EQ(name(*mic), kMicName);
    w.set_default_input(*mic);

    const auto r = resolve_input(std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // usb-a was added first, so this shows that the built-in microphone is preferred over hardware
    // order.
    EXPECT_EQ(r->device, builtin);
    EXPECT_EQ(r->note,
              "the default input is velmo Microphone, so velmo listens to Built-in Microphone");
    // The loopback only plays: as a choice it is not a microphone at all.
    const auto by_uid = resolve_input(std::string(kLoopbackUid));
    // In ResolveInputWithAChoice the loopback was given an input and was refused as one of the
    // application's own; without an input it is not considered at all.
    ASSERT_FALSE(by_uid);
    EXPECT_EQ(by_uid.error(), "the microphone \"ca.durnix.velmo.loopback\" is not connected");
    const auto listed = input_devices();
    // The USB, built-in and driver microphones are listed; the loopback is left out because it has
    // no input.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_TRUE(listed[2].ours);
    EXPECT_EQ(listed[2].transport, hal::kTransportVirtual);
}

// Two rules apply: the driver's two UIDs must match in full, so "mic2" fails, while the com.
// prefix accepts anything after its final dot, even nothing. The prefix is case-sensitive and must
// stand at the very start.
TEST(IsOurUid, DriverUidsAndThePrefix) {
    const struct {
        const char* uid;
        bool ours;
    } cases[] = {
        {"ca.durnix.velmo.mic", true},
        {"ca.durnix.velmo.loopback", true},
        {"com.durnix.velmo.aggregate", true},
        {"com.durnix.velmo.x", true},
        {"com.durnix.velmo.", true},
        {"com.durnix.velmo", false},  // 16 bytes, no dot
        {"ca.durnix.velmo.mic2", false},
        {"ca.durnix.velmo", false},
        {"xcom.durnix.velmo.a", false},
        {"COM.durnix.velmo.a", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_our_uid(c.uid), c.ours) << c.uid;
}

// Unreadable properties give plain fallback values instead of errors: a name falls back to the UID
// and then to an empty string, a rate to 0, a list to empty, and the other lookups to no value or
// false.
TEST_F(Directory, NeutralAnswersWhenPropertiesCannotBeRead) {
    const auto mic = add(input("usb-a", "USB Mic"));
    const auto nameless = add(input("anon-uid", "Anon"));
    const auto blank = add(input("ghost", "Ghost"));
    // Only the name read fails for this device; its UID stays readable and is what name() returns
    // below.
    w.inject_fault({sim::Operation::Get, hal::kName, nameless, hal::kUnspecifiedError, -1});
    w.set_name_missing(blank, true);  // neither name nor UID

    EXPECT_EQ(name(mic), "USB Mic");
    EXPECT_EQ(name(nameless), "anon-uid");
    EXPECT_EQ(name(blank), "");
    EXPECT_FALSE(uid(blank));
    EXPECT_FALSE(is_ours(blank));
    EXPECT_EQ(name(9999), "");
    EXPECT_FALSE(is_alive(9999));
    EXPECT_FALSE(is_input_capable(9999));
    EXPECT_FALSE(transport(9999));
    EXPECT_EQ(nominal_rate(9999), 0u);

    EXPECT_EQ(device_for_uid("usb-a"), mic);
    EXPECT_FALSE(device_for_uid("nope"));
    // An empty UID matches nothing, although one device here has no readable UID.
    EXPECT_FALSE(device_for_uid(""));

    EXPECT_EQ(all_devices(), (std::vector<hal::ObjectId>{mic, nameless, blank}));
    EXPECT_TRUE(is_alive(mic));
    // The device stays in the world and keeps its id; only its alive state changes.
    w.set_alive(mic, false);
    EXPECT_FALSE(is_alive(mic));

    EXPECT_FALSE(default_device(hal::kDefaultInputDevice));  // none set
    w.set_default_input(mic);
    EXPECT_EQ(default_device(hal::kDefaultInputDevice), mic);
    w.inject_fault({sim::Operation::Get, hal::kDefaultInputDevice, 0, hal::kUnspecifiedError, -1});
    EXPECT_FALSE(default_device(hal::kDefaultInputDevice));

    // Shows that the list has entries beforehand, so the empty results below come from the faults.
    ASSERT_FALSE(all_devices().empty());
    w.inject_fault({sim::Operation::GetSize, hal::kDevices, 0, hal::kUnspecifiedError, -1});
    EXPECT_TRUE(all_devices().empty());
    // Reading the list takes a size query and then the data, and a failure in either gives an
    // empty list. The size fault has to go first, or the data read would not be reached.
    w.clear_faults();
    w.inject_fault({sim::Operation::Get, hal::kDevices, 0, hal::kUnspecifiedError, -1});
    EXPECT_TRUE(all_devices().empty());
}

// Halves round up: 44100.5 gives 44101 and 0.5 gives 1, where rounding to even would give 44100
// and 0. Values too large for 32 bits, infinity included, stop at 4294967295, and NaN becomes 0.
// Converting such values directly would be undefined behaviour in C++.
TEST_F(Directory, NominalRateRoundsAndClampsAndZeroIsAnError) {
    const auto mic = add(input("usb-a", "USB Mic"));
    const struct {
        double rate;
        std::uint32_t expected;
    } cases[] = {
        {48000.0, 48000},
        {44100.5, 44101},
        {44100.49, 44100},
        {0.4, 0},
        {0.5, 1},
        {5e9, 4294967295u},
        {std::numeric_limits<double>::infinity(), 4294967295u},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        w.set_nominal_rate(mic, c.rate);
        EXPECT_EQ(nominal_rate(mic), c.expected) << c.rate;
    }
    w.set_nominal_rate(mic, 44100.0);
    ASSERT_TRUE(input_rate(mic));
    EXPECT_EQ(*input_rate(mic), 44100u);
    w.set_nominal_rate(mic, 0.4);  // rounds to 0 Hz
    // nominal_rate uses 0 for "unknown", so input_rate turns 0 into an error, whether it came from
    // rounding or from a failed read.
    ASSERT_FALSE(input_rate(mic));
    EXPECT_EQ(input_rate(mic).error(), "could not read the microphone's sample rate");
    // A valid rate is restored first, so the 0 below can only come from the fault.
    w.set_nominal_rate(mic, 48000.0);
    w.inject_fault({sim::Operation::Get, hal::kNominalSampleRate, mic, hal::kUnspecifiedError, -1});
    EXPECT_EQ(nominal_rate(mic), 0u);
    EXPECT_FALSE(input_rate(mic));
}

TEST_F(Directory, InputDevicesListsEveryInputWithItsProperties) {
    add(output("spk", "Speakers"));
    const auto usb = add(input("usb-a", "USB Mic"));
    auto builtin_spec = input("BuiltInMic", "Built-in Microphone", hal::kTransportBuiltIn);
    builtin_spec.rate_hz = 44100;
    const auto builtin = add(builtin_spec);
    const auto ours = add(input("ca.durnix.velmo.mic", "velmo Microphone", hal::kTransportVirtual));
    // The built-in device's rate of 44100 becomes unreadable. It must still be listed, with rate 0
    // and its other fields intact.
    w.inject_fault(
        {sim::Operation::Get, hal::kNominalSampleRate, builtin, hal::kUnspecifiedError, -1});

    const auto list = input_devices();
    // The speakers are left out, and the inputs keep the order in which they were added.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, usb);
    EXPECT_EQ(list[0].uid, "usb-a");
    EXPECT_EQ(list[0].name, "USB Mic");
    EXPECT_TRUE(list[0].alive);
    // The input helper sets no rate, so this is the spec's default.
    EXPECT_EQ(list[0].rate_hz, 48000u);
    EXPECT_EQ(list[0].transport, hal::kTransportUsb);
    EXPECT_FALSE(list[0].ours);
    EXPECT_EQ(list[1].id, builtin);
    EXPECT_TRUE(list[1].alive);
    EXPECT_EQ(list[1].rate_hz, 0u);  // unreadable
    EXPECT_EQ(list[1].transport, hal::kTransportBuiltIn);
    EXPECT_EQ(list[2].id, ours);
    EXPECT_TRUE(list[2].ours);
}

}  // namespace
}  // namespace velmo_system::macos_mic
