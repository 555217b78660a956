#pragma once
// The one table of operations through which the macOS backend reaches the
// system frameworks (AppKit's NSPasteboard, Quartz events and event taps,
// Core Foundation run loops, the accessibility, input-monitoring and
// microphone authorisation calls). The backend never calls the system
// directly: system_bridge() opens the frameworks at first use, and tests hand
// the backend a scripted double instead.
//
// Nothing here includes Apple's headers. The few types and constants are
// declared from Apple's public documentation, with the documented values.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace loquanta::platform::macos {

// An opaque Core Foundation object: an event, an event source, a tap's mach
// port, a run-loop source or a run loop. Null means "none".
using CFRef = void*;

// Thrown by an operation whose framework could not be opened. what() is the
// bridge's explanation (which framework, why, and what to install).
class BridgeUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<facility> unavailable: <reason>", the error every operation without its
// framework reports, e.g. "Clipboard (NSPasteboard) unavailable: ...".
std::string facility_unavailable(const std::string& facility, const std::string& reason);

namespace quartz {

// CGEventFlags
inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;      // kCGEventFlagMaskShift
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;    // kCGEventFlagMaskControl
inline constexpr std::uint64_t FLAG_ALTERNATE = 0x80000;  // kCGEventFlagMaskAlternate
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;   // kCGEventFlagMaskCommand

// CGEventType
inline constexpr std::uint32_t LEFT_MOUSE_DOWN = 1;
inline constexpr std::uint32_t LEFT_MOUSE_UP = 2;
inline constexpr std::uint32_t RIGHT_MOUSE_DOWN = 3;
inline constexpr std::uint32_t RIGHT_MOUSE_UP = 4;
inline constexpr std::uint32_t KEY_DOWN = 10;
inline constexpr std::uint32_t KEY_UP = 11;
inline constexpr std::uint32_t FLAGS_CHANGED = 12;
inline constexpr std::uint32_t OTHER_MOUSE_DOWN = 25;
inline constexpr std::uint32_t OTHER_MOUSE_UP = 26;
inline constexpr std::uint32_t TAP_DISABLED_BY_TIMEOUT = 0xFFFFFFFE;
inline constexpr std::uint32_t TAP_DISABLED_BY_USER_INPUT = 0xFFFFFFFF;

// CGEventTapLocation
inline constexpr int HID_EVENT_TAP = 0;      // kCGHIDEventTap
inline constexpr int SESSION_EVENT_TAP = 1;  // kCGSessionEventTap
// CGEventTapPlacement
inline constexpr int HEAD_INSERT_EVENT_TAP = 0;  // kCGHeadInsertEventTap
// CGEventTapOptions
inline constexpr int TAP_OPTION_DEFAULT = 0;      // an active tap: may change and drop events
inline constexpr int TAP_OPTION_LISTEN_ONLY = 1;  // a passive tap

// CGEventSourceStateID
inline constexpr int SOURCE_STATE_COMBINED_SESSION = 0;  // kCGEventSourceStateCombinedSessionState
inline constexpr int SOURCE_STATE_HID_SYSTEM = 1;        // kCGEventSourceStateHIDSystemState

// CGEventField
inline constexpr int FIELD_MOUSE_BUTTON_NUMBER = 3;  // kCGMouseEventButtonNumber
inline constexpr int FIELD_KEYBOARD_AUTOREPEAT = 8;  // kCGKeyboardEventAutorepeat
inline constexpr int FIELD_KEYBOARD_KEYCODE = 9;     // kCGKeyboardEventKeycode

constexpr std::uint64_t event_mask_bit(std::uint32_t type) { return std::uint64_t{1} << type; }

}  // namespace quartz

// IOHIDRequestType and IOHIDAccessType
inline constexpr int IOHID_REQUEST_LISTEN_EVENT = 1;  // kIOHIDRequestTypeListenEvent
inline constexpr int IOHID_ACCESS_GRANTED = 0;        // kIOHIDAccessTypeGranted
// AVAuthorizationStatus
inline constexpr int AV_AUTHORIZED = 3;  // AVAuthorizationStatusAuthorized

// The signature of a Quartz event-tap callback (CGEventTapCallBack): returns
// the event to pass it on, or null to drop it.
using TapCallback = CFRef (*)(CFRef proxy, std::uint32_t type, CFRef event, void* user_info);

using Bytes = std::vector<std::uint8_t>;

class MacBridge {
public:
    virtual ~MacBridge() = default;

    // --- Which frameworks opened -------------------------------------------------
    virtual bool appkit_available() = 0;
    virtual bool quartz_available() = 0;
    // Why a framework is missing and what to install; empty when all opened.
    virtual std::string unavailable_reason() = 0;

    // --- The general NSPasteboard (each throws BridgeUnavailable without AppKit) --
    // The declared types of each pasteboard item, items in order.
    virtual std::vector<std::vector<std::string>> pasteboard_item_types() = 0;
    // The item's data for one type; nullopt when the item offers none now
    // (a lazily promised type, or a read that raised).
    virtual std::optional<Bytes> pasteboard_item_data(std::size_t item, const std::string& type) = 0;
    virtual void pasteboard_clear_contents() = 0;
    // declareTypes:owner: with no owner: one item carrying every type.
    virtual void pasteboard_declare_types(const std::vector<std::string>& types) = 0;
    virtual bool pasteboard_set_data(const Bytes& data, const std::string& type) = 0;
    virtual bool pasteboard_set_string(const std::string& utf8, const std::string& type) = 0;

    // --- Quartz events (each throws BridgeUnavailable without Quartz) -------------
    virtual CFRef event_source_create(int state) = 0;  // null when refused
    virtual CFRef keyboard_event_create(CFRef source, std::uint16_t key_code, bool key_down) = 0;
    virtual void event_set_flags(CFRef event, std::uint64_t flags) = 0;
    virtual void event_post(int tap_location, CFRef event) = 0;
    virtual std::int64_t event_integer_field(CFRef event, int field) = 0;
    virtual std::uint64_t event_flags(CFRef event) = 0;
    // The characters a key event types (UTF-8); empty for keys that type none.
    virtual std::string event_unicode_string(CFRef event) = 0;
    virtual void release(CFRef object) = 0;  // CFRelease; null is ignored

    // --- Event taps and run loops --------------------------------------------------
    // CGEventTapCreate; null when the system refuses (typically a missing permission).
    virtual CFRef event_tap_create(int location, int placement, int options, std::uint64_t event_mask,
                                   TapCallback callback, void* user_info) = 0;
    virtual void event_tap_enable(CFRef tap, bool enable) = 0;
    virtual CFRef run_loop_source_for_tap(CFRef tap) = 0;  // CFMachPortCreateRunLoopSource
    virtual CFRef run_loop_current() = 0;
    virtual void run_loop_add_source_common_modes(CFRef run_loop, CFRef source) = 0;
    // CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false) on the calling thread.
    virtual void run_loop_run_default_mode(double seconds) = 0;
    virtual void run_loop_stop(CFRef run_loop) = 0;

    // --- Permissions -----------------------------------------------------------------
    // AXIsProcessTrusted(); throws BridgeUnavailable when it cannot be called.
    virtual bool ax_is_process_trusted() = 0;
    // AXIsProcessTrustedWithOptions({kAXTrustedCheckOptionPrompt: true}).
    virtual void ax_prompt_for_trust() = 0;
    // IOHIDCheckAccess(request); nullopt when the function does not exist.
    virtual std::optional<int> iohid_check_access(int request_type) = 0;
    // IOHIDRequestAccess(request); false when the function does not exist.
    virtual bool iohid_request_access(int request_type) = 0;
    // +[AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio];
    // throws BridgeUnavailable when it cannot be read.
    virtual int av_audio_authorization_status() = 0;
    // +[AVCaptureDevice requestAccessForMediaType:completionHandler:] for audio,
    // with a handler that ignores the answer; false when unavailable.
    virtual bool av_request_audio_access() = 0;

    // --- The system command "open" with one argument (a settings pane's link) --------
    virtual void open_url(const std::string& url) = 0;
};

using MacBridgePtr = std::shared_ptr<MacBridge>;

// The real bridge: the Objective-C runtime and the frameworks opened with
// dlopen at first use. On a system without them (every Linux machine) each
// operation throws BridgeUnavailable and the *_available() checks are false.
MacBridgePtr system_bridge();

}  // namespace loquanta::platform::macos
