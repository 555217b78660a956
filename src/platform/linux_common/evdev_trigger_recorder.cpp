#include "platform/linux_common/evdev_trigger_recorder.hpp"

#include "core/logging.hpp"
#include "platform/linux_common/environment_probes.hpp"
#include "platform/linux_common/evdev_devices.hpp"
#include "platform/linux_common/evdev_library.hpp"
#include "util/text.hpp"

#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace loquanta::platform::linux_common {

namespace {

constexpr int POLL_PERIOD_MS = 200;
constexpr std::size_t RECORD_SIZE = sizeof(struct input_event);

core::Logger input_log() { return core::get_logger("parlino.platform.linux"); }

struct OpenDevice {
    int fd = -1;
    std::string pending;
};

}  // namespace

std::optional<std::string> captured_trigger_name(const InputEnvironment& env, int code) {
    switch (code) {
        case BTN_MIDDLE: return "mouse:middle";
        case BTN_SIDE: return "mouse:x1";
        case BTN_EXTRA: return "mouse:x2";
        case BTN_LEFT:
        case BTN_RIGHT: return "mouse:left+right";
        default: break;
    }
    const auto library = EvdevLibrary::load(env.evdev_library);
    if (!library) return std::nullopt;
    const auto name = library->key_name(code);
    if (!name || !util::starts_with(*name, "KEY_")) return std::nullopt;
    return util::to_lower(std::string_view(*name).substr(4));
}

namespace {

// The modifier token of a key code, in the order a combo is written.
constexpr std::pair<int, const char*> MODIFIER_KEYS[] = {
    {KEY_LEFTCTRL, "ctrl"},   {KEY_RIGHTCTRL, "ctrl"},  {KEY_LEFTALT, "alt"},   {KEY_RIGHTALT, "alt"},
    {KEY_LEFTSHIFT, "shift"}, {KEY_RIGHTSHIFT, "shift"}, {KEY_LEFTMETA, "super"}, {KEY_RIGHTMETA, "super"},
};
constexpr const char* MODIFIER_ORDER[] = {"ctrl", "alt", "shift", "super"};

const char* modifier_token(int code) {
    for (const auto& [key, token] : MODIFIER_KEYS)
        if (key == code) return token;
    return nullptr;
}

}  // namespace

std::optional<std::string> ComboCapture::feed(int code, int value) {
    if (const char* modifier = modifier_token(code)) {
        auto it = std::find(held_.begin(), held_.end(), modifier);
        if (value == 1 && it == held_.end()) held_.push_back(modifier);
        if (value == 0 && it != held_.end()) held_.erase(it);
        return std::nullopt;
    }
    if (value != 1) return std::nullopt;
    auto name = captured_trigger_name(env_, code);
    if (!name || util::starts_with(*name, "mouse:")) return name;  // buttons take no modifiers
    std::string combo;
    for (const char* token : MODIFIER_ORDER) {
        if (std::find(held_.begin(), held_.end(), token) != held_.end()) combo += std::string(token) + "+";
    }
    return combo + *name;
}

struct EvdevTriggerRecorder::Capture {
    Capture(InputEnvironment env_, std::string platform_id, DetectCallback on_detect, StatusCallback on_status,
            InputSourceFactory fallback_)
        : env(std::move(env_)),
          reporter(std::move(platform_id), std::move(on_detect), std::move(on_status)),
          fallback(std::move(fallback_)),
          combo(env) {}
    ~Capture() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake() const {
        if (wake_fd < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof(one));
    }
    void run();

    // The event completes a trigger: report it; true once reported.
    bool handle(int code, int value) {
        const auto name = combo.feed(code, value);
        return name && reporter.report_detection(*name);
    }

    const InputEnvironment env;
    RecorderReporter reporter;
    InputSourceFactory fallback;
    std::unique_ptr<InputSource> source;  // the fallback, opened by start when no node is readable
    ComboCapture combo;
    std::atomic<bool> stop_requested{false};
    int wake_fd = -1;  // set before the thread starts, closed by the destructor only
};

EvdevTriggerRecorder::EvdevTriggerRecorder(InputEnvironment env, std::string platform_id, DetectCallback on_detect,
                                           StatusCallback on_status, InputSourceFactory fallback)
    : capture_(std::make_shared<Capture>(std::move(env), std::move(platform_id), std::move(on_detect),
                                         std::move(on_status), std::move(fallback))) {}

EvdevTriggerRecorder::~EvdevTriggerRecorder() {
    stop();
    // Destroyed from its own on_detect: the thread cannot be joined from
    // itself; it holds its own share of the capture and ends right after.
    if (thread_.joinable()) thread_.detach();
}

void EvdevTriggerRecorder::start() {
    std::lock_guard lock(lock_);
    if (started_) return;  // a recorder captures once
    started_ = true;
    Capture& capture = *capture_;
    if (!EvdevLibrary::load(capture.env.evdev_library)) {
        capture.reporter.report_status("Cannot capture triggers: the evdev input library is not available.");
        return;
    }
    if (!input_devices_readable(capture.env)) {
        std::string reason;
        try {
            if (capture.fallback) capture.source = capture.fallback(reason);
        } catch (...) {
        }
        if (!capture.source) {
            capture.reporter.report_status("Cannot read /dev/input (add user to group 'input').");
            return;
        }
    }
    capture.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    capture.reporter.report_status(std::string(RECORDER_PROMPT));
    try {
        thread_ = std::thread([shared = capture_] { shared->run(); });
    } catch (...) {
        input_log().exception("Cannot start trigger capture:");
    }
}

void EvdevTriggerRecorder::stop() {
    std::thread thread;
    {
        std::lock_guard lock(lock_);
        started_ = true;  // a stopped recorder is not started again
        capture_->stop_requested = true;
        capture_->wake();
        // Called from on_detect on the capture thread: it ends by itself.
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void EvdevTriggerRecorder::Capture::run() {
    core::set_thread_name("trigrec-evdev");
    std::vector<OpenDevice> devices;
    for (const auto& node : list_event_nodes(env).nodes) {
        const auto opened = open_key_device(env, node);
        if (opened.fd >= 0) devices.push_back({opened.fd, {}});
    }
    std::vector<pollfd> fds;
    std::vector<KeyEvent> events;
    while (!stop_requested && !reporter.fired()) {
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({source ? source->fd() : -1, POLLIN, 0});
        for (const auto& device : devices) fds.push_back({device.fd, POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), POLL_PERIOD_MS);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[1].revents != 0) {
            events.clear();
            if (!source->read(events)) break;
            for (const auto& event : events)
                if (handle(event.code, event.value)) break;
        }
        for (std::size_t i = devices.size(); i-- > 0 && !reporter.fired();) {
            if (fds[i + 2].revents == 0) continue;
            OpenDevice& device = devices[i];
            char buf[RECORD_SIZE * 64];
            const ssize_t n = ::read(device.fd, buf, sizeof(buf));
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                ::close(device.fd);  // gone; read errors only end this device
                devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            device.pending.append(buf, static_cast<std::size_t>(n));
            std::size_t offset = 0;
            for (; device.pending.size() - offset >= RECORD_SIZE; offset += RECORD_SIZE) {
                struct input_event record;
                std::memcpy(&record, device.pending.data() + offset, RECORD_SIZE);
                if (record.type != EV_KEY) continue;
                if (handle(record.code, record.value)) break;
            }
            device.pending.erase(0, std::min(offset, device.pending.size()));
        }
    }
    for (auto& device : devices) ::close(device.fd);
    source.reset();
    stop_requested = true;
}

}  // namespace loquanta::platform::linux_common
