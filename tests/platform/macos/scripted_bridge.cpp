/*
 * Stands in for the macOS frameworks with plain records: each handle given out is the address of
 * an Object owned by objects_, and one mutex guards these records. A backend thread creates a tap,
 * ties it to its run loop and runs that loop, while the test's thread calls deliver and blocks.
 * The event waits in a queue as a Pending, and the loop threads take it through its chain of taps
 * one at a time, with the mutex released during the tap's callback. One condition variable wakes
 * both sides.
 */
#include "scripted_bridge.hpp"

#include <algorithm>
#include <thread>

namespace loquanta::platform::macos::testing {

// The map owns records through this base, hence the virtual destructor. The kind is read by
// release and live_objects; the casts elsewhere do not check it, so a caller must pass a handle of
// the right sort.
struct ScriptedBridge::Object {
    enum class Kind { Source, Event, Tap, RunLoopSource, RunLoop } kind;
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
};

namespace {

struct SourceObject : ScriptedBridge::Object {
    explicit SourceObject(int s) : Object(Kind::Source), state(s) {}
    int state;
};

// Used both for events the backend creates to post and for the short-lived handles given to tap
// callbacks.
struct EventObject : ScriptedBridge::Object {
    EventObject() : Object(Kind::Event) {}
    InputEvent input;
    bool down = false;
    std::optional<int> source_state;
};

}  // namespace

struct ScriptedBridge::RunLoop : Object {
    RunLoop() : Object(Kind::RunLoop) {}
    // Cleared only when a run ends, so a stop requested before the loop runs makes the next run
    // return at once.
    bool stop_requested = false;
    bool running = false;
};

struct ScriptedBridge::Tap : Object {
    Tap() : Object(Kind::Tap) {}
    int options = 0;
    std::uint64_t mask = 0;
    TapCallback callback = nullptr;
    void* user_info = nullptr;
    bool enabled = false;
    // Not owned. It stays null until run_loop_add_source_common_modes ties the tap to a loop, and
    // until then the tap receives nothing.
    RunLoop* loop = nullptr;
};

namespace {

struct LoopSourceObject : ScriptedBridge::Object {
    explicit LoopSourceObject(CFRef t) : Object(Kind::RunLoopSource), tap(t) {}
    CFRef tap;
};

}  // namespace

namespace {

bool is_disabled_notice(std::uint32_t type) {
    return type == quartz::TAP_DISABLED_BY_TIMEOUT || type == quartz::TAP_DISABLED_BY_USER_INPUT;
}

// Whether a tap receives an event now: the system's disabled notices reach
// every tap on a run loop, other events the enabled taps that asked for them.
template <typename Tap>
bool receives(const Tap& tap, std::uint32_t type) {
    if (tap.loop == nullptr) return false;
    if (is_disabled_notice(type)) return true;
    // The mask has 64 bits, so a type of 64 or more has no bit to test; the disabled notices were
    // answered above without consulting the mask.
    return tap.enabled && type < 64 && (tap.mask & quartz::event_mask_bit(type)) != 0;
}

}  // namespace

// One delivery in progress, held by shared_ptr because deliver may time out while a loop thread
// still works on it. The chain is fixed when the event is sent, and position names the tap whose
// turn it is.
struct ScriptedBridge::Pending {
    InputEvent event;
    std::vector<Tap*> chain;
    std::size_t position = 0;
    bool done = false;
    Delivery result = Delivery::NoTap;
};

ScriptedBridge::ScriptedBridge() = default;
ScriptedBridge::~ScriptedBridge() = default;

// The caller must hold mutex_. The raw address is taken before the move and serves as both handle
// and map key; it stays valid until the record is erased.
ScriptedBridge::Object* ScriptedBridge::make(std::unique_ptr<Object> object) {
    Object* raw = object.get();
    objects_.emplace(raw, std::move(object));
    return raw;
}

// Callers run this before recording the call, so a call that throws leaves no entry in `calls`.
void ScriptedBridge::require_appkit() {
    if (!appkit) throw BridgeUnavailable(reason);
}

void ScriptedBridge::require_quartz() {
    if (!quartz) throw BridgeUnavailable(reason);
}

// --- Pasteboard ---

std::vector<std::vector<std::string>> ScriptedBridge::pasteboard_item_types() {
    std::lock_guard lock(mutex_);
    require_appkit();
    calls.push_back("types");
    std::vector<std::vector<std::string>> out;
    for (const auto& item : items) {
        std::vector<std::string> types;
        for (const auto& t : item) types.push_back(t.type);
        out.push_back(std::move(types));
    }
    return out;
}

std::optional<Bytes> ScriptedBridge::pasteboard_item_data(std::size_t item, const std::string& type) {
    std::lock_guard lock(mutex_);
    require_appkit();
    calls.push_back("data " + type);
    // A bad index, a type the item lacks and a type that is only promised all give nullopt.
    if (item >= items.size()) return std::nullopt;
    for (const auto& t : items[item]) {
        if (t.type == type) return t.data;
    }
    return std::nullopt;
}

void ScriptedBridge::pasteboard_clear_contents() {
    std::lock_guard lock(mutex_);
    require_appkit();
    calls.push_back("clear");
    items.clear();
}

// Replaces the contents with one item whose types are promised but hold no data. Declaring "a" and
// "b" records "declare a,b", and pasteboard_set_data can then fill each in place.
void ScriptedBridge::pasteboard_declare_types(const std::vector<std::string>& types) {
    std::lock_guard lock(mutex_);
    require_appkit();
    std::string joined;
    for (const auto& t : types) joined += (joined.empty() ? "" : ",") + t;
    calls.push_back("declare " + joined);
    ScriptedItem item;
    for (const auto& t : types) item.push_back({t, std::nullopt});
    items = {item};
}

bool ScriptedBridge::pasteboard_set_data(const Bytes& data, const std::string& type) {
    std::lock_guard lock(mutex_);
    require_appkit();
    calls.push_back("set_data " + type);
    // Lets data be set without declaring types first, for example straight after a clear.
    if (items.empty()) items.emplace_back();
    for (auto& t : items.front()) {
        if (t.type == type) {
            t.data = data;
            return true;
        }
    }
    items.front().push_back({type, data});
    return true;
}

bool ScriptedBridge::pasteboard_set_string(const std::string& utf8, const std::string& type) {
    std::lock_guard lock(mutex_);
    require_appkit();
    calls.push_back("set_string " + type);
    // The refusal comes after the call is recorded, so a test can still see that the backend
    // tried.
    if (refuse_set_string) return false;
    if (items.empty()) items.emplace_back();
    items.front().push_back({type, Bytes(utf8.begin(), utf8.end())});
    return true;
}

// For the test's own use: it records nothing and works even when appkit is false. Entries without
// data are skipped, so a later entry of the same type that has data is found.
std::optional<std::string> ScriptedBridge::first_item_text(const std::string& type) {
    std::lock_guard lock(mutex_);
    if (items.empty()) return std::nullopt;
    for (const auto& t : items.front()) {
        if (t.type == type && t.data) return std::string(t.data->begin(), t.data->end());
    }
    return std::nullopt;
}

// --- Quartz events ---

CFRef ScriptedBridge::event_source_create(int state) {
    std::lock_guard lock(mutex_);
    require_quartz();
    if (refuse_event_source) return nullptr;
    return make(std::make_unique<SourceObject>(state));
}

CFRef ScriptedBridge::keyboard_event_create(CFRef source, std::uint16_t key_code, bool key_down) {
    std::lock_guard lock(mutex_);
    require_quartz();
    if (fail_keyboard_events) return nullptr;
    auto event = std::make_unique<EventObject>();
    event->input.type = key_down ? quartz::KEY_DOWN : quartz::KEY_UP;
    event->input.key_code = key_code;
    event->down = key_down;
    // The state is copied, so the source may be released before the event is posted. A handle that
    // is no longer in the map makes at() throw.
    if (source != nullptr) event->source_state = static_cast<SourceObject*>(objects_.at(source).get())->state;
    return make(std::move(event));
}

void ScriptedBridge::event_set_flags(CFRef event, std::uint64_t flags) {
    std::lock_guard lock(mutex_);
    static_cast<EventObject*>(objects_.at(event).get())->input.flags = flags;
}

// Stores a copy of the fields as they are now, so flags must be set before posting. Posted events
// are not sent through the taps.
void ScriptedBridge::event_post(int tap_location, CFRef event) {
    std::lock_guard lock(mutex_);
    require_quartz();
    const auto* e = static_cast<EventObject*>(objects_.at(event).get());
    posted.push_back({tap_location, e->input.key_code, e->down, e->input.flags, e->source_state});
}

std::int64_t ScriptedBridge::event_integer_field(CFRef event, int field) {
    std::lock_guard lock(mutex_);
    const auto* e = static_cast<EventObject*>(objects_.at(event).get());
    if (field == quartz::FIELD_MOUSE_BUTTON_NUMBER) return e->input.button;
    if (field == quartz::FIELD_KEYBOARD_KEYCODE) return e->input.key_code;
    if (field == quartz::FIELD_KEYBOARD_AUTOREPEAT) return e->input.autorepeat ? 1 : 0;
    return 0;
}

std::uint64_t ScriptedBridge::event_flags(CFRef event) {
    std::lock_guard lock(mutex_);
    return static_cast<EventObject*>(objects_.at(event).get())->input.flags;
}

std::string ScriptedBridge::event_unicode_string(CFRef event) {
    std::lock_guard lock(mutex_);
    return static_cast<EventObject*>(objects_.at(event).get())->input.characters;
}

void ScriptedBridge::release(CFRef object) {
    if (object == nullptr) return;
    std::lock_guard lock(mutex_);
    auto it = objects_.find(object);
    // A handle that is not in the map is ignored, as null is.
    if (it == objects_.end()) return;
    // The tap must leave taps_ as well, because deliver and running_taps follow those raw
    // pointers.
    if (it->second->kind == Object::Kind::Tap) taps_.erase(std::remove(taps_.begin(), taps_.end(), object), taps_.end());
    objects_.erase(it);
    changed_.notify_all();
}

std::size_t ScriptedBridge::live_objects() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(objects_.begin(), objects_.end(), [](const auto& entry) {
        // Run loops are left out because the backend gets them from run_loop_current without
        // owning them, as with CFRunLoopGetCurrent, and so need not release them.
        return entry.second->kind != Object::Kind::RunLoop;
    }));
}

// --- Taps and run loops ---

CFRef ScriptedBridge::event_tap_create(int, int, int options, std::uint64_t event_mask, TapCallback callback,
                                       void* user_info) {
    std::lock_guard lock(mutex_);
    require_quartz();
    if (refuse_taps) return nullptr;
    // The new tap is disabled and on no loop; it needs event_tap_enable and a run loop source
    // before ordinary events reach it. Location and placement are ignored, so creation order alone
    // decides the chain.
    auto tap = std::make_unique<Tap>();
    tap->options = options;
    tap->mask = event_mask;
    tap->callback = callback;
    tap->user_info = user_info;
    Tap* raw = tap.get();
    make(std::move(tap));
    taps_.push_back(raw);
    return raw;
}

void ScriptedBridge::event_tap_enable(CFRef tap, bool enable) {
    std::lock_guard lock(mutex_);
    if (auto it = objects_.find(tap); it != objects_.end()) static_cast<Tap*>(it->second.get())->enabled = enable;
    changed_.notify_all();
}

CFRef ScriptedBridge::run_loop_source_for_tap(CFRef tap) {
    std::lock_guard lock(mutex_);
    return make(std::make_unique<LoopSourceObject>(tap));
}

CFRef ScriptedBridge::run_loop_current() {
    thread_local RunLoop* loop = nullptr;
    thread_local ScriptedBridge* owner = nullptr;
    std::lock_guard lock(mutex_);
    // The cached loop belongs to the thread, not to one bridge, so a thread that meets a second
    // bridge needs a new loop. The map lookup also covers a new bridge at the address of a
    // destroyed one, whose map does not hold the old loop.
    if (loop == nullptr || owner != this || objects_.count(loop) == 0) {
        loop = static_cast<RunLoop*>(make(std::make_unique<RunLoop>()));
        owner = this;
    }
    return loop;
}

void ScriptedBridge::run_loop_add_source_common_modes(CFRef run_loop, CFRef source) {
    std::lock_guard lock(mutex_);
    auto* loop_source = static_cast<LoopSourceObject*>(objects_.at(source).get());
    if (auto it = objects_.find(loop_source->tap); it != objects_.end()) {
        static_cast<Tap*>(it->second.get())->loop = static_cast<RunLoop*>(run_loop);
    }
}

void ScriptedBridge::run_loop_stop(CFRef run_loop) {
    std::lock_guard lock(mutex_);
    if (auto it = objects_.find(run_loop); it != objects_.end()) static_cast<RunLoop*>(it->second.get())->stop_requested = true;
    changed_.notify_all();
}

void ScriptedBridge::run_loop_run_default_mode(double seconds) {
    // Must come before the lock below: run_loop_current takes the same mutex, which is not
    // recursive.
    auto* loop = static_cast<RunLoop*>(run_loop_current());
    // One deadline for the whole run; handling an event does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::unique_lock lock(mutex_);
    loop->running = true;
    changed_.notify_all();
    // Finds the oldest unfinished event whose current tap is on this loop. Events waiting for a
    // tap on another loop are left to that loop's thread.
    auto next_for_this_loop = [&]() -> std::shared_ptr<Pending> {
        for (auto& pending : pending_) {
            if (!pending->done && pending->position < pending->chain.size() &&
                pending->chain[pending->position]->loop == loop) {
                return pending;
            }
        }
        return nullptr;
    };
    while (!loop->stop_requested) {
        std::shared_ptr<Pending> pending = next_for_this_loop();
        if (!pending) {
            // The deadline is looked at only when nothing is waiting. An event queued just as the
            // run ends stays in pending_ for the next run.
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
            continue;
        }
        Tap* tap = pending->chain[pending->position];
        // Each tap gets a fresh event built from the delivered input, so flags a callback sets on
        // its handle do not reach the next tap.
        auto event = std::make_unique<EventObject>();
        event->input = pending->event;
        CFRef handle = make(std::move(event));
        // Copied under the lock, because the tap may be released once the lock is dropped.
        const TapCallback callback = tap->callback;
        void* user_info = tap->user_info;
        // The callback calls back into the bridge, for instance to read flags or re-enable its
        // tap, and would deadlock if the mutex were still held.
        lock.unlock();
        CFRef out = callback(nullptr, pending->event.type, handle, user_info);
        lock.lock();
        // The handle is valid only during the callback. Of the return value only null or not null
        // counts: null drops the event.
        objects_.erase(handle);
        if (out == nullptr) {
            pending->done = true;
            pending->result = Delivery::Suppressed;
        } else {
            // On to the next tap that still listens for this type.
            ++pending->position;
            while (pending->position < pending->chain.size()) {
                Tap* next = pending->chain[pending->position];
                // Taps may have been released or disabled while the lock was dropped. The map
                // lookup must come first, since it keeps a released tap from being dereferenced.
                if (objects_.count(next) != 0 && receives(*next, pending->event.type)) break;
                ++pending->position;
            }
            if (pending->position >= pending->chain.size()) {
                pending->done = true;
                pending->result = Delivery::Passed;
            }
        }
        changed_.notify_all();
    }
    // Reset so that this stop does not end the thread's next run too.
    loop->stop_requested = false;
    loop->running = false;
    changed_.notify_all();
}

std::size_t ScriptedBridge::running_taps() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(taps_.begin(), taps_.end(), [](Tap* tap) {
        // A loop counts only while inside a run, so the number can drop briefly between two timed
        // runs.
        return tap->enabled && tap->loop != nullptr && tap->loop->running;
    }));
}

bool ScriptedBridge::wait_for_taps(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (running_taps() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A last look after the deadline, which also gives a zero timeout one check.
    return running_taps() >= count;
}

std::vector<int> ScriptedBridge::tap_options() {
    std::lock_guard lock(mutex_);
    std::vector<int> options;
    for (Tap* tap : taps_) options.push_back(tap->options);
    return options;
}

// Blocks until the chain is done. It must not be called from a callback whose own loop would have
// to serve the event, since that thread would be waiting for itself.
Delivery ScriptedBridge::deliver(const InputEvent& event) {
    auto pending = std::make_shared<Pending>();
    pending->event = event;
    std::unique_lock lock(mutex_);
    if (is_disabled_notice(event.type)) {
        for (Tap* tap : taps_) tap->enabled = false;  // what the system does before it tells the tap
    }
    for (Tap* tap : taps_) {
        if (receives(*tap, event.type)) pending->chain.push_back(tap);
    }
    if (pending->chain.empty()) return Delivery::NoTap;
    pending_.push_back(pending);
    changed_.notify_all();
    // Waiting releases the mutex so the loop threads can work. The five seconds leave time for a
    // loop that is between runs; after that the answer is NoTap, the same as for an empty chain.
    const bool finished =
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return pending->done; });
    // Removed after a timeout as well, so a later run does not pick up an event nobody waits for.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), pending), pending_.end());
    return finished ? pending->result : Delivery::NoTap;
}

// --- Permissions ---

bool ScriptedBridge::ax_is_process_trusted() {
    std::lock_guard lock(mutex_);
    if (!ax_callable) throw BridgeUnavailable(reason);
    return ax_trusted;
}

void ScriptedBridge::ax_prompt_for_trust() {
    std::lock_guard lock(mutex_);
    // Only records the prompt; ax_trusted keeps its value until the test changes it.
    calls.push_back("ax_prompt");
}

std::optional<int> ScriptedBridge::iohid_check_access(int) {
    std::lock_guard lock(mutex_);
    return iohid_access;
}

bool ScriptedBridge::iohid_request_access(int) {
    std::lock_guard lock(mutex_);
    if (!iohid_request_exists) return false;
    calls.push_back("iohid_request");
    // True means the request could be made, not that access was granted: iohid_access is
    // unchanged.
    return true;
}

int ScriptedBridge::av_audio_authorization_status() {
    std::lock_guard lock(mutex_);
    if (!av_status) throw BridgeUnavailable(reason);
    return *av_status;
}

bool ScriptedBridge::av_request_audio_access() {
    std::lock_guard lock(mutex_);
    if (!av_request_exists) return false;
    calls.push_back("av_request");
    return true;
}

void ScriptedBridge::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_urls.push_back(url);
}

}  // namespace loquanta::platform::macos::testing
