// Value types of the audio hardware layer: object ids, four-character codes,
// property addresses, status codes, time stamps, buffer lists and stream
// formats. Plain data; nothing here allocates or blocks.
#pragma once

#include <cstdint>

namespace hal {

using ObjectId = std::uint32_t;
using Selector = std::uint32_t;
using Scope = std::uint32_t;
using Element = std::uint32_t;
// Every call answers a status: 0 is success, anything else an error code,
// usually a four-character code (see the k* codes below).
using Status = std::int32_t;

// 'abcd' as u32, first character in the most significant byte.
constexpr std::uint32_t fourcc(const char (&s)[5]) noexcept {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
constexpr Status fourcc_status(const char (&s)[5]) noexcept {
    return static_cast<Status>(fourcc(s));
}

constexpr ObjectId kUnknownObject = 0;
constexpr ObjectId kSystemObject = 1;

// Scopes and the one element this system uses.
constexpr Scope kScopeGlobal = fourcc("glob");
constexpr Scope kScopeInput = fourcc("inpt");
constexpr Scope kScopeOutput = fourcc("outp");
constexpr Element kElementMain = 0;

struct PropertyAddress {
    Selector selector = 0;
    Scope scope = kScopeGlobal;
    Element element = kElementMain;
    friend bool operator==(const PropertyAddress&, const PropertyAddress&) = default;
};

// ---- Selectors --------------------------------------------------------------
// System object.
constexpr Selector kDevices = fourcc("dev#");                // ObjectId[]
constexpr Selector kDefaultInputDevice = fourcc("dIn ");     // ObjectId, settable
constexpr Selector kDefaultOutputDevice = fourcc("dOut");    // ObjectId, settable
constexpr Selector kTranslateUidToDevice = fourcc("uidd");   // qualifier cf::StringRef -> ObjectId
constexpr Selector kTranslatePidToProcess = fourcc("id2p");  // qualifier i32 pid -> ObjectId
constexpr Selector kProcessObjects = fourcc("prs#");         // ObjectId[]
constexpr Selector kTaps = fourcc("tps#");                   // ObjectId[]
// Any object.
constexpr Selector kName = fourcc("lnam");   // cf::StringRef (+1, caller releases)
constexpr Selector kClass = fourcc("clas");  // u32, one of the k*Class codes
// Devices (aggregate devices too).
constexpr Selector kDeviceUid = fourcc("uid ");                 // cf::StringRef (+1)
constexpr Selector kNominalSampleRate = fourcc("nsrt");         // f64, settable
constexpr Selector kAvailableRates = fourcc("nsr#");            // ValueRange[]
constexpr Selector kBufferFrameSize = fourcc("fsiz");           // u32, settable
constexpr Selector kBufferFrameSizeRange = fourcc("fsz#");      // ValueRange
constexpr Selector kLatency = fourcc("ltnc");                   // u32 frames, per scope
constexpr Selector kSafetyOffset = fourcc("saft");              // u32 frames, per scope
constexpr Selector kStreams = fourcc("stm#");                   // ObjectId[] per scope
constexpr Selector kStreamConfiguration = fourcc("slay");       // StreamConfiguration per scope
constexpr Selector kTransportType = fourcc("tran");             // u32
constexpr Selector kDataSource = fourcc("ssrc");                // u32 per scope, settable
constexpr Selector kDeviceIsAlive = fourcc("livn");             // u32
constexpr Selector kDeviceIsRunning = fourcc("goin");           // u32: runs for this process
constexpr Selector kDeviceIsRunningSomewhere = fourcc("gone");  // u32: runs for any client
// Process objects.
constexpr Selector kProcessPid = fourcc("ppid");  // i32
// Taps.
constexpr Selector kTapUid = fourcc("tuid");     // cf::StringRef (+1)
constexpr Selector kTapFormat = fourcc("tfmt");  // StreamDescription
// Streams.
constexpr Selector kStreamFormat = fourcc("sfmt");  // StreamDescription

// Object classes ('clas').
constexpr std::uint32_t kSystemClass = fourcc("asys");
constexpr std::uint32_t kDeviceClass = fourcc("adev");
constexpr std::uint32_t kAggregateDeviceClass = fourcc("aagg");
constexpr std::uint32_t kStreamClass = fourcc("astr");
constexpr std::uint32_t kProcessClass = fourcc("clnt");
constexpr std::uint32_t kTapClass = fourcc("tcls");

// Transport types ('tran').
constexpr std::uint32_t kTransportBuiltIn = fourcc("bltn");
constexpr std::uint32_t kTransportUsb = fourcc("usb ");
constexpr std::uint32_t kTransportBluetooth = fourcc("blue");
constexpr std::uint32_t kTransportAirPlay = fourcc("airp");
constexpr std::uint32_t kTransportDisplayPort = fourcc("dprt");
constexpr std::uint32_t kTransportHdmi = fourcc("hdmi");
constexpr std::uint32_t kTransportVirtual = fourcc("virt");
constexpr std::uint32_t kTransportAggregate = fourcc("grup");

// Data sources ('ssrc').
constexpr std::uint32_t kDataSourceHeadphones = fourcc("hdpn");
constexpr std::uint32_t kDataSourceInternalSpeaker = fourcc("ispk");
constexpr std::uint32_t kDataSourceInternalMic = fourcc("imic");

// ---- Status codes -----------------------------------------------------------
constexpr Status kNoError = 0;
constexpr Status kNotRunning = fourcc_status("stop");
constexpr Status kUnspecifiedError = fourcc_status("what");
constexpr Status kUnknownProperty = fourcc_status("who?");
constexpr Status kBadPropertySize = fourcc_status("!siz");
constexpr Status kIllegalOperation = fourcc_status("nope");
constexpr Status kBadObject = fourcc_status("!obj");  // 560947818
constexpr Status kBadDevice = fourcc_status("!dev");
constexpr Status kBadStream = fourcc_status("!stm");
constexpr Status kUnsupportedOperation = fourcc_status("unop");
constexpr Status kNotReady = fourcc_status("nrdy");
constexpr Status kPermissions = fourcc_status("!hog");
constexpr Status kParamError = -50;

// ---- Formats and buffers ----------------------------------------------------
struct ValueRange {
    double minimum = 0;
    double maximum = 0;
};

constexpr std::uint32_t kFormatLinearPcm = fourcc("lpcm");
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsPacked = 1u << 3;

// 40 bytes, as the tap format property delivers it. This layer only ever
// uses interleaved packed f32.
struct StreamDescription {
    double sample_rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t format_flags = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

// One buffer of interleaved f32: `channels` samples per frame, `byte_size`
// bytes at `data`.
struct Buffer {
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
    void* data = nullptr;
};

// The buffers of one IO cycle in one direction, one per stream.
struct BufferList {
    std::uint32_t count = 0;
    Buffer* buffers = nullptr;
};

// Stream configuration ('slay') as raw property bytes: a u32 count followed
// by one u32 channel count per stream; size = 4 + 4 * count.
constexpr std::uint32_t stream_configuration_size(std::uint32_t streams) noexcept {
    return 4 + 4 * streams;
}

// Time stamps of an IO cycle. Host time is in host ticks; on this layer one
// tick is one nanosecond of the monotonic clock (or of the simulated clock
// in manual mode), see hal::host_time_now().
constexpr std::uint32_t kTimeStampSampleTimeValid = 1u << 0;
constexpr std::uint32_t kTimeStampHostTimeValid = 1u << 1;
constexpr std::uint32_t kTimeStampRateScalarValid = 1u << 2;
struct TimeStamp {
    double sample_time = 0;
    std::uint64_t host_time = 0;
    double rate_scalar = 1.0;
    std::uint32_t flags = 0;
};

}  // namespace hal
