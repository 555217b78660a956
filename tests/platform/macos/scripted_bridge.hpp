#pragma once
// A scripted double of the macOS framework bridge: an in-memory pasteboard
// with items and types, Quartz events as plain records, event taps whose run
// loops run on the backend's own threads and receive the events a test
// delivers, and permission answers the test sets. Every call is recorded.

#include "platform/macos/mac_bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::platform::macos::testing {

// One pasteboard type of an item: data present now, or only promised (nullopt).
struct ScriptedType {
    std::string type;
    std::optional<Bytes> data;
};
using ScriptedItem = std::vector<ScriptedType>;

// A keyboard event the backend posted.
struct PostedKey {
    int location = 0;
    std::uint16_t key_code = 0;
    bool down = false;
    std::uint64_t flags = 0;
    std::optional<int> source_state;  // nullopt: posted from no source
    bool operator==(const PostedKey&) const = default;
};

// An event a test sends through the taps, and what became of it.
struct InputEvent {
    std::uint32_t type = 0;
    std::int64_t button = 0;      // mouse events
    std::uint16_t key_code = 0;   // key events
    std::uint64_t flags = 0;
    std::string characters;       // what the key types
    bool autorepeat = false;
};
enum class Delivery { Passed, Suppressed, NoTap };

class ScriptedBridge : public MacBridge {
public:
    ScriptedBridge();
    ~ScriptedBridge() override;

    // --- Script ---
    bool appkit = true;
    bool quartz = true;
    std::string reason;  // unavailable_reason() when a framework is "missing"
    std::vector<ScriptedItem> items;
    bool refuse_set_string = false;
    bool refuse_event_source = false;
    bool fail_keyboard_events = false;  // CGEventCreateKeyboardEvent returns null
    bool refuse_taps = false;
    bool ax_trusted = false;
    bool ax_callable = true;
    std::optional<int> iohid_access;  // nullopt: IOHIDCheckAccess missing
    bool iohid_request_exists = true;
    std::optional<int> av_status = 0;  // nullopt: cannot be read
    bool av_request_exists = true;

    // --- Record ---
    std::vector<std::string> calls;  // pasteboard and permission calls, in order
    std::vector<PostedKey> posted;
    std::vector<std::string> opened_urls;

    // --- Taps ---
    // Waits until `count` taps are enabled and running their loops.
    bool wait_for_taps(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::size_t running_taps();
    // Sends one event down the chain of running taps (first created first) and
    // waits until it has passed every tap or one dropped it. A disabled notice
    // (TAP_DISABLED_BY_TIMEOUT, ..._USER_INPUT) first disables every tap, as
    // the system does, and then reaches each of them.
    Delivery deliver(const InputEvent& event);
    Delivery mouse(std::uint32_t type, std::int64_t button = 0) { return deliver({type, button}); }
    // The options each created tap asked for (TAP_OPTION_DEFAULT or LISTEN_ONLY).
    std::vector<int> tap_options();
    // The text of the pasteboard's first item for a type, if present.
    std::optional<std::string> first_item_text(const std::string& type);

    // --- MacBridge ---
    bool appkit_available() override { return appkit; }
    bool quartz_available() override { return quartz; }
    std::string unavailable_reason() override { return reason; }
    std::vector<std::vector<std::string>> pasteboard_item_types() override;
    std::optional<Bytes> pasteboard_item_data(std::size_t item, const std::string& type) override;
    void pasteboard_clear_contents() override;
    void pasteboard_declare_types(const std::vector<std::string>& types) override;
    bool pasteboard_set_data(const Bytes& data, const std::string& type) override;
    bool pasteboard_set_string(const std::string& utf8, const std::string& type) override;
    CFRef event_source_create(int state) override;
    CFRef keyboard_event_create(CFRef source, std::uint16_t key_code, bool key_down) override;
    void event_set_flags(CFRef event, std::uint64_t flags) override;
    void event_post(int tap_location, CFRef event) override;
    std::int64_t event_integer_field(CFRef event, int field) override;
    std::uint64_t event_flags(CFRef event) override;
    std::string event_unicode_string(CFRef event) override;
    void release(CFRef object) override;
    CFRef event_tap_create(int location, int placement, int options, std::uint64_t event_mask, TapCallback callback,
                           void* user_info) override;
    void event_tap_enable(CFRef tap, bool enable) override;
    CFRef run_loop_source_for_tap(CFRef tap) override;
    CFRef run_loop_current() override;
    void run_loop_add_source_common_modes(CFRef run_loop, CFRef source) override;
    void run_loop_run_default_mode(double seconds) override;
    void run_loop_stop(CFRef run_loop) override;
    bool ax_is_process_trusted() override;
    void ax_prompt_for_trust() override;
    std::optional<int> iohid_check_access(int request_type) override;
    bool iohid_request_access(int request_type) override;
    int av_audio_authorization_status() override;
    bool av_request_audio_access() override;
    void open_url(const std::string& url) override;

    // Core Foundation objects the backend created and has not released.
    std::size_t live_objects();

    // The double's own object records (defined in the .cpp).
    struct Object;
    struct Tap;
    struct RunLoop;
    struct Pending;

private:

    void require_appkit();
    void require_quartz();
    Object* make(std::unique_ptr<Object> object);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<CFRef, std::unique_ptr<Object>> objects_;
    std::vector<Tap*> taps_;  // in creation order
    std::deque<std::shared_ptr<Pending>> pending_;
};

}  // namespace loquanta::platform::macos::testing

#include "core/logging.hpp"

namespace loquanta::platform::macos::testing {

// Collects the log lines written while it lives.
class LogLines {
public:
    LogLines() : sink_(std::make_shared<Sink>()) { core::add_log_sink(sink_); }
    ~LogLines() { core::remove_log_sink(sink_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    bool contains(const std::string& piece) const {
        std::lock_guard lock(sink_->mutex);
        for (const auto& line : sink_->lines) {
            if (line.find(piece) != std::string::npos) return true;
        }
        return false;
    }

private:
    struct Sink : core::LogSink {
        void write(std::string_view line) override {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        }
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace loquanta::platform::macos::testing
