#include "velmo_system/tcc.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmo_system::macos {
namespace tcc {
namespace {

constexpr const char* kFrameworkPath =
    "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
constexpr const char* kPreflightSymbol = "TCCAccessPreflight";
constexpr const char* kRequestSymbol = "TCCAccessRequest";

}  // namespace

Tcc load() {
    Tcc entries;
    privacy::Library* library = privacy::open(kFrameworkPath, privacy::kLazy);
    if (library == nullptr) return entries;
    // The loader hands out untyped entry points; these are their real types.
    entries.preflight =
        reinterpret_cast<privacy::PreflightFn>(privacy::symbol(library, kPreflightSymbol));
    entries.request =
        reinterpret_cast<privacy::RequestFn>(privacy::symbol(library, kRequestSymbol));
    return entries;
}

const Tcc& get() {
    // Magic static: the first caller loads, concurrent callers wait for it.
    static const Tcc entries = load();
    return entries;
}

}  // namespace tcc

namespace {

// The receiving end of the completion's channel. The completion keeps the
// channel alive, so an answer after the wait ended lands here and is lost.
struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<bool> answer;
    bool closed = false;  // every copy of the completion is gone
};

// The sending end, owned by the completion: when the framework lets go of
// the completion without calling it, the channel closes and the waiter stops
// waiting.
class Sender {
public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
        channel_->ready.notify_all();
    }
    // Any thread may call it, any number of times; the first answer counts.
    void send(bool granted) {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->answer) channel_->answer = granted;
        channel_->ready.notify_all();
    }

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace

Permission tcc_permission(const tcc::Tcc& entries, std::string_view service) {
    if (entries.preflight == nullptr) return Permission::Unknown;
    const std::string name(service);
    return permission_from_preflight(entries.preflight(name.c_str(), nullptr));
}

Permission tcc_permission(std::string_view service) {
    return tcc_permission(tcc::get(), service);
}

Permission tcc_request(const tcc::Tcc& entries, std::string_view service,
                       std::chrono::milliseconds timeout) {
    if (entries.request == nullptr) return tcc_permission(entries, service);
    const std::string name(service);
    auto channel = std::make_shared<Channel>();
    privacy::Completion completion(
        [sender = std::make_shared<Sender>(channel)](bool granted) { sender->send(granted); });
    // steady_clock is the monotonic uptime clock here.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    entries.request(name.c_str(), nullptr, std::move(completion));
    std::optional<bool> answer;
    {
        std::unique_lock lock(channel->mutex);
        channel->ready.wait_until(lock, deadline,
                                  [&] { return channel->answer.has_value() || channel->closed; });
        answer = channel->answer;
    }
    if (answer) return *answer ? Permission::Granted : Permission::Denied;
    return tcc_permission(entries, service);
}

Permission tcc_request(std::string_view service) {
    return tcc_request(tcc::get(), service, kRequestTimeout);
}

}  // namespace velmo_system::macos
