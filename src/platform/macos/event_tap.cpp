#include "platform/macos/event_tap.hpp"

#include "core/logging.hpp"

#include <utility>

namespace loquanta::platform::macos {

namespace {

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

constexpr double RUN_LOOP_SLICE_S = 0.25;

}  // namespace

const TapMessages MOUSE_TAP_MESSAGES = {
    "macmousetap",
    "Quartz unavailable; mouse triggers disabled. %s",
    "Failed to create CGEventTap for mouse triggers (needs Accessibility / Input Monitoring permission).",
    "mouse tap handler error:",
};

std::uint64_t mouse_event_mask() {
    using namespace quartz;
    return event_mask_bit(LEFT_MOUSE_DOWN) | event_mask_bit(LEFT_MOUSE_UP) | event_mask_bit(RIGHT_MOUSE_DOWN) |
           event_mask_bit(RIGHT_MOUSE_UP) | event_mask_bit(OTHER_MOUSE_DOWN) | event_mask_bit(OTHER_MOUSE_UP);
}

EventTap::EventTap(MacBridgePtr bridge, std::uint64_t event_mask, int options, std::string class_name,
                   TapMessages messages)
    : bridge_(std::move(bridge)), event_mask_(event_mask), options_(options), class_name_(std::move(class_name)),
      messages_(messages) {}

EventTap::~EventTap() { stop(); }

void EventTap::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void EventTap::request_stop() noexcept {
    std::lock_guard lock(mutex_);
    stop_ = true;
    try {
        if (tap_ != nullptr) bridge_->event_tap_enable(tap_, false);
        if (run_loop_ != nullptr) bridge_->run_loop_stop(run_loop_);
    } catch (...) {
    }
}

void EventTap::stop() noexcept {
    request_stop();
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void EventTap::run() {
    core::set_thread_name(messages_.thread_name);
    try {
        if (!bridge_->quartz_available()) {
            mac_log().error(messages_.quartz_missing, bridge_->unavailable_reason());
            return;
        }
        CFRef tap = bridge_->event_tap_create(quartz::HID_EVENT_TAP, quartz::HEAD_INSERT_EVENT_TAP, options_,
                                              event_mask_, &EventTap::callback, this);
        if (tap == nullptr) {
            mac_log().error(messages_.creation_failed);
            return;
        }
        CFRef source = bridge_->run_loop_source_for_tap(tap);
        {
            std::lock_guard lock(mutex_);
            tap_ = tap;
            run_loop_ = bridge_->run_loop_current();
            bridge_->run_loop_add_source_common_modes(run_loop_, source);
            bridge_->event_tap_enable(tap_, true);
        }
        mac_log().info("CGEventTap installed (%s).", class_name_);
        installed_ = true;
        try {
            while (!stop_) bridge_->run_loop_run_default_mode(RUN_LOOP_SLICE_S);
        } catch (...) {
            mac_log().exception("%s run loop ended:", class_name_);
        }
        installed_ = false;
        std::lock_guard lock(mutex_);
        bridge_->event_tap_enable(tap_, false);
        bridge_->release(source);
        bridge_->release(tap_);
        tap_ = nullptr;
        run_loop_ = nullptr;
    } catch (...) {
        installed_ = false;
        mac_log().exception("%s failed:", class_name_);
    }
}

CFRef EventTap::callback(CFRef, std::uint32_t type, CFRef event, void* user_info) {
    auto* self = static_cast<EventTap*>(user_info);
    if (type == quartz::TAP_DISABLED_BY_TIMEOUT || type == quartz::TAP_DISABLED_BY_USER_INPUT) {
        // The system switched the tap off (a slow callback, or user input): switch it back on.
        try {
            std::lock_guard lock(self->mutex_);
            if (self->tap_ != nullptr && !self->stop_) self->bridge_->event_tap_enable(self->tap_, true);
        } catch (...) {
        }
        return event;
    }
    try {
        return self->on_event(type, event) == TapVerdict::Suppress ? nullptr : event;
    } catch (...) {
        mac_log().exception(self->messages_.handler_error);
        return event;
    }
}

MouseTap::MouseTap(MacBridgePtr bridge, std::string class_name)
    : EventTap(std::move(bridge), mouse_event_mask(), quartz::TAP_OPTION_DEFAULT, std::move(class_name),
               MOUSE_TAP_MESSAGES) {}

TapVerdict MouseTap::on_event(std::uint32_t type, CFRef event) {
    std::int64_t button = 0;
    try {
        button = bridge().event_integer_field(event, quartz::FIELD_MOUSE_BUTTON_NUMBER);
    } catch (...) {
    }
    return on_mouse(type, button);
}

}  // namespace loquanta::platform::macos
