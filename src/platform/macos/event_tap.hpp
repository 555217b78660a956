#pragma once
// A Quartz event tap on a thread of its own ("macmousetap" for the mouse), running that
// thread's run loop until stopped. Subclasses decide, event by event, whether
// the event passes on to applications or is dropped.

#include "platform/macos/mac_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace loquanta::platform::macos {

enum class TapVerdict { Pass, Suppress };

// The log lines of one kind of tap.
struct TapMessages {
    const char* thread_name;
    const char* quartz_missing;   // "%s": the bridge's reason
    const char* creation_failed;  // no argument
    const char* handler_error;    // followed by the exception
};

class EventTap {
public:
    EventTap(MacBridgePtr bridge, std::uint64_t event_mask, int options, std::string class_name,
             TapMessages messages);
    virtual ~EventTap();
    EventTap(const EventTap&) = delete;
    EventTap& operator=(const EventTap&) = delete;

    // Starts the tap's thread and returns at once; a second call does nothing.
    void start();
    // Disables the tap and stops its run loop: the thread ends within one
    // 0.25 s run of the loop. Errors are ignored; never waits, so it is safe
    // from any tap's thread.
    void request_stop() noexcept;
    // request_stop(), then joins the thread (unless called on it).
    void stop() noexcept;
    // True while the thread runs its loop (for tests and diagnostics).
    bool installed() const { return installed_.load(); }

protected:
    // Called on the tap's thread for every event of the mask.
    virtual TapVerdict on_event(std::uint32_t type, CFRef event) = 0;
    MacBridge& bridge() { return *bridge_; }

private:
    static CFRef callback(CFRef proxy, std::uint32_t type, CFRef event, void* user_info);
    void run();

    MacBridgePtr bridge_;
    std::uint64_t event_mask_;
    int options_;
    std::string class_name_;
    TapMessages messages_;

    std::mutex mutex_;  // guards tap_, run_loop_ and thread_
    CFRef tap_ = nullptr;
    CFRef run_loop_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> installed_{false};
};

// The mouse events every mouse tap watches: left, right and other buttons,
// down and up.
std::uint64_t mouse_event_mask();
extern const TapMessages MOUSE_TAP_MESSAGES;

// A tap on mouse events that hands each one on as (type, button number).
class MouseTap : public EventTap {
public:
    MouseTap(MacBridgePtr bridge, std::string class_name);

protected:
    virtual TapVerdict on_mouse(std::uint32_t type, std::int64_t button) = 0;

private:
    TapVerdict on_event(std::uint32_t type, CFRef event) final;
};

}  // namespace loquanta::platform::macos
