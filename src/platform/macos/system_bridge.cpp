// The real framework bridge: the Objective-C runtime's C functions and the
// frameworks' C functions, looked up with dlopen/dlsym at first use. No
// Apple header is included; every signature below is declared from the
// frameworks' public documentation, and Objective-C messages go through
// objc_msgSend cast to the exact signature of each call.

#include "platform/macos/mac_bridge.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

#include <dlfcn.h>

#include <chrono>
#include <mutex>

namespace loquanta::platform::macos {

std::string facility_unavailable(const std::string& facility, const std::string& reason) {
    return facility + " unavailable: " + reason;
}

namespace {

using id = void*;
using SEL = void*;
using Boolean = unsigned char;

constexpr const char* OBJC_PATH = "/usr/lib/libobjc.A.dylib";
constexpr const char* SYSTEM_PATH = "/usr/lib/libSystem.B.dylib";
constexpr const char* CORE_FOUNDATION_PATH = "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
constexpr const char* APPKIT_PATH = "/System/Library/Frameworks/AppKit.framework/AppKit";
constexpr const char* CORE_GRAPHICS_PATH = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr const char* APPLICATION_SERVICES_PATH =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
constexpr const char* IOKIT_PATH = "/System/Library/Frameworks/IOKit.framework/IOKit";
constexpr const char* AVFOUNDATION_PATH = "/System/Library/Frameworks/AVFoundation.framework/AVFoundation";

// The block ABI's literal for a global block: what the microphone request's
// completion handler is, built by hand because C++ has no blocks.
struct BlockDescriptor {
    unsigned long reserved;
    unsigned long size;
};
struct BlockLiteral {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(BlockLiteral*, Boolean granted);
    const BlockDescriptor* descriptor;
};
constexpr int BLOCK_IS_GLOBAL = 1 << 28;
void ignore_answer(BlockLiteral*, Boolean) {}
const BlockDescriptor IGNORE_ANSWER_DESCRIPTOR = {0, sizeof(BlockLiteral)};

class SystemBridge : public MacBridge {
public:
    bool appkit_available() override { return loaded().appkit; }
    bool quartz_available() override { return loaded().quartz; }
    std::string unavailable_reason() override { return loaded().reason; }

    // --- NSPasteboard ---
    std::vector<std::vector<std::string>> pasteboard_item_types() override {
        Pool pool(require_appkit());
        std::vector<std::vector<std::string>> items;
        id all = send<id>(pasteboard(), "pasteboardItems");
        for (unsigned long i = 0, n = count(all); i < n; ++i) {
            id types = send<id>(send<id>(all, "objectAtIndex:", i), "types");
            std::vector<std::string> names;
            for (unsigned long t = 0, m = count(types); t < m; ++t) names.push_back(utf8(send<id>(types, "objectAtIndex:", t)));
            items.push_back(std::move(names));
        }
        return items;
    }

    std::optional<Bytes> pasteboard_item_data(std::size_t item, const std::string& type) override {
        Pool pool(require_appkit());
        id all = send<id>(pasteboard(), "pasteboardItems");
        if (item >= count(all)) return std::nullopt;
        id data = send<id>(send<id>(all, "objectAtIndex:", static_cast<unsigned long>(item)), "dataForType:",
                           string(type));
        if (data == nullptr) return std::nullopt;
        const auto* bytes = static_cast<const std::uint8_t*>(send<const void*>(data, "bytes"));
        const auto length = send<unsigned long>(data, "length");
        return Bytes(bytes, bytes + length);
    }

    void pasteboard_clear_contents() override {
        Pool pool(require_appkit());
        send<long>(pasteboard(), "clearContents");
    }

    void pasteboard_declare_types(const std::vector<std::string>& types) override {
        Pool pool(require_appkit());
        std::vector<id> strings;
        for (const auto& type : types) strings.push_back(string(type));
        id array = send<id>(cls("NSArray"), "arrayWithObjects:count:", static_cast<const id*>(strings.data()),
                            static_cast<unsigned long>(strings.size()));
        send<long>(pasteboard(), "declareTypes:owner:", array, static_cast<id>(nullptr));
    }

    bool pasteboard_set_data(const Bytes& data, const std::string& type) override {
        Pool pool(require_appkit());
        id object = send<id>(cls("NSData"), "dataWithBytes:length:", static_cast<const void*>(data.data()),
                             static_cast<unsigned long>(data.size()));
        return send<Boolean>(pasteboard(), "setData:forType:", object, string(type)) != 0;
    }

    bool pasteboard_set_string(const std::string& utf8_text, const std::string& type) override {
        Pool pool(require_appkit());
        return send<Boolean>(pasteboard(), "setString:forType:", string(utf8_text), string(type)) != 0;
    }

    // --- Quartz events ---
    CFRef event_source_create(int state) override { return quartz().CGEventSourceCreate(state); }
    CFRef keyboard_event_create(CFRef source, std::uint16_t key_code, bool key_down) override {
        return quartz().CGEventCreateKeyboardEvent(source, key_code, key_down);
    }
    void event_set_flags(CFRef event, std::uint64_t flags) override { quartz().CGEventSetFlags(event, flags); }
    void event_post(int tap_location, CFRef event) override {
        quartz().CGEventPost(static_cast<std::uint32_t>(tap_location), event);
    }
    std::int64_t event_integer_field(CFRef event, int field) override {
        return quartz().CGEventGetIntegerValueField(event, static_cast<std::uint32_t>(field));
    }
    std::uint64_t event_flags(CFRef event) override { return quartz().CGEventGetFlags(event); }
    std::string event_unicode_string(CFRef event) override {
        std::uint16_t units[8] = {};
        unsigned long length = 0;
        quartz().CGEventKeyboardGetUnicodeString(event, 8, &length, units);
        std::u32string text;
        for (unsigned long i = 0; i < length && i < 8; ++i) {
            char32_t unit = units[i];
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            }
            text.push_back(unit);
        }
        return util::to_utf8(text);
    }
    void release(CFRef object) override {
        if (object != nullptr && loaded().CFRelease != nullptr) loaded().CFRelease(object);
    }

    // --- Event taps and run loops ---
    CFRef event_tap_create(int location, int placement, int options, std::uint64_t mask, TapCallback callback,
                           void* user_info) override {
        return quartz().CGEventTapCreate(static_cast<std::uint32_t>(location), static_cast<std::uint32_t>(placement),
                                         static_cast<std::uint32_t>(options), mask, callback, user_info);
    }
    void event_tap_enable(CFRef tap, bool enable) override { quartz().CGEventTapEnable(tap, enable); }
    CFRef run_loop_source_for_tap(CFRef tap) override { return quartz().CFMachPortCreateRunLoopSource(nullptr, tap, 0); }
    CFRef run_loop_current() override { return quartz().CFRunLoopGetCurrent(); }
    void run_loop_add_source_common_modes(CFRef run_loop, CFRef source) override {
        quartz().CFRunLoopAddSource(run_loop, source, *quartz().kCFRunLoopCommonModes);
    }
    void run_loop_run_default_mode(double seconds) override {
        quartz().CFRunLoopRunInMode(*quartz().kCFRunLoopDefaultMode, seconds, 0);
    }
    void run_loop_stop(CFRef run_loop) override { quartz().CFRunLoopStop(run_loop); }

    // --- Permissions ---
    bool ax_is_process_trusted() override {
        const auto& lib = loaded();
        if (lib.AXIsProcessTrusted == nullptr) throw BridgeUnavailable(lib.reason_or("AXIsProcessTrusted is missing"));
        return lib.AXIsProcessTrusted() != 0;
    }
    void ax_prompt_for_trust() override {
        const auto& lib = loaded();
        if (lib.AXIsProcessTrustedWithOptions == nullptr || lib.kAXTrustedCheckOptionPrompt == nullptr ||
            lib.CFDictionaryCreate == nullptr || lib.kCFBooleanTrue == nullptr) {
            throw BridgeUnavailable(lib.reason_or("AXIsProcessTrustedWithOptions is missing"));
        }
        const void* keys[] = {*lib.kAXTrustedCheckOptionPrompt};
        const void* values[] = {*lib.kCFBooleanTrue};
        CFRef options = lib.CFDictionaryCreate(nullptr, keys, values, 1, lib.kCFTypeDictionaryKeyCallBacks,
                                               lib.kCFTypeDictionaryValueCallBacks);
        lib.AXIsProcessTrustedWithOptions(options);
        release(options);
    }
    std::optional<int> iohid_check_access(int request_type) override {
        const auto& lib = loaded();
        if (lib.IOHIDCheckAccess == nullptr) return std::nullopt;
        return static_cast<int>(lib.IOHIDCheckAccess(static_cast<std::uint32_t>(request_type)));
    }
    bool iohid_request_access(int request_type) override {
        const auto& lib = loaded();
        if (lib.IOHIDRequestAccess == nullptr) return false;
        lib.IOHIDRequestAccess(static_cast<std::uint32_t>(request_type));
        return true;
    }
    int av_audio_authorization_status() override {
        const auto& lib = require_avfoundation();
        Pool pool(lib);
        return static_cast<int>(send<long>(cls("AVCaptureDevice"), "authorizationStatusForMediaType:",
                                           static_cast<id>(*lib.AVMediaTypeAudio)));
    }
    bool av_request_audio_access() override {
        const Library* lib = nullptr;
        try {
            lib = &require_avfoundation();
        } catch (const BridgeUnavailable&) {
            return false;
        }
        if (lib->NSConcreteGlobalBlock == nullptr) return false;
        static BlockLiteral handler = {lib->NSConcreteGlobalBlock, BLOCK_IS_GLOBAL, 0, &ignore_answer,
                                       &IGNORE_ANSWER_DESCRIPTOR};
        Pool pool(*lib);
        send<void>(cls("AVCaptureDevice"), "requestAccessForMediaType:completionHandler:",
                   static_cast<id>(*lib->AVMediaTypeAudio), static_cast<void*>(&handler));
        return true;
    }

    void open_url(const std::string& url) override {
        util::ProcessOptions options;
        options.timeout = std::chrono::seconds(10);
        options.capture_stdout = false;
        options.capture_stderr = false;
        // The exit status of open says nothing useful here and is not examined.
        util::run_process({"/usr/bin/open", url}, options);
    }

private:
    // Every function and data symbol this bridge uses; null where missing.
    struct Library {
        bool objc = false, appkit = false, quartz = false, avfoundation = false;
        std::string reason;

        id (*objc_getClass)(const char*) = nullptr;
        SEL (*sel_registerName)(const char*) = nullptr;
        void* objc_msgSend = nullptr;
        void* (*objc_autoreleasePoolPush)() = nullptr;
        void (*objc_autoreleasePoolPop)(void*) = nullptr;
        void* NSConcreteGlobalBlock = nullptr;

        void (*CFRelease)(CFRef) = nullptr;
        CFRef (*CFRunLoopGetCurrent)() = nullptr;
        void (*CFRunLoopAddSource)(CFRef, CFRef, CFRef) = nullptr;
        std::int32_t (*CFRunLoopRunInMode)(CFRef, double, Boolean) = nullptr;
        void (*CFRunLoopStop)(CFRef) = nullptr;
        CFRef (*CFMachPortCreateRunLoopSource)(CFRef, CFRef, long) = nullptr;
        CFRef (*CFDictionaryCreate)(CFRef, const void**, const void**, long, const void*, const void*) = nullptr;
        CFRef* kCFRunLoopCommonModes = nullptr;
        CFRef* kCFRunLoopDefaultMode = nullptr;
        CFRef* kCFBooleanTrue = nullptr;
        const void* kCFTypeDictionaryKeyCallBacks = nullptr;
        const void* kCFTypeDictionaryValueCallBacks = nullptr;

        CFRef (*CGEventSourceCreate)(std::int32_t) = nullptr;
        CFRef (*CGEventCreateKeyboardEvent)(CFRef, std::uint16_t, bool) = nullptr;
        void (*CGEventSetFlags)(CFRef, std::uint64_t) = nullptr;
        void (*CGEventPost)(std::uint32_t, CFRef) = nullptr;
        std::int64_t (*CGEventGetIntegerValueField)(CFRef, std::uint32_t) = nullptr;
        std::uint64_t (*CGEventGetFlags)(CFRef) = nullptr;
        void (*CGEventKeyboardGetUnicodeString)(CFRef, unsigned long, unsigned long*, std::uint16_t*) = nullptr;
        CFRef (*CGEventTapCreate)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, TapCallback,
                                  void*) = nullptr;
        void (*CGEventTapEnable)(CFRef, bool) = nullptr;

        Boolean (*AXIsProcessTrusted)() = nullptr;
        Boolean (*AXIsProcessTrustedWithOptions)(CFRef) = nullptr;
        CFRef* kAXTrustedCheckOptionPrompt = nullptr;

        std::uint32_t (*IOHIDCheckAccess)(std::uint32_t) = nullptr;
        bool (*IOHIDRequestAccess)(std::uint32_t) = nullptr;

        CFRef* AVMediaTypeAudio = nullptr;

        std::string reason_or(const char* fallback) const { return reason.empty() ? std::string(fallback) : reason; }
    };

    // An autorelease pool around one operation, so the objects it creates are freed.
    class Pool {
    public:
        explicit Pool(const Library& lib) : lib_(lib), token_(lib.objc_autoreleasePoolPush()) {}
        ~Pool() { lib_.objc_autoreleasePoolPop(token_); }
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;

    private:
        const Library& lib_;
        void* token_;
    };

    static void* open(const char* path, std::string& reason) {
        void* handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr && reason.empty()) {
            const char* error = dlerror();
            reason = std::string("the macOS framework bridge is required, but ") + path + " could not be opened (" +
                     (error != nullptr ? error : "unknown error") +
                     "). Loquanta's macOS build loads Cocoa, Quartz, AVFoundation and ApplicationServices from "
                     "the system at run time: run it on macOS, from its application bundle.";
        }
        return handle;
    }

    template <typename T>
    static void bind(void* library, const char* name, T& target) {
        target = library != nullptr ? reinterpret_cast<T>(dlsym(library, name)) : nullptr;
    }

    const Library& loaded() {
        std::call_once(once_, [this] { load(); });
        return lib_;
    }

    void load() {
        Library& l = lib_;
        void* objc = open(OBJC_PATH, l.reason);
        void* system = open(SYSTEM_PATH, l.reason);
        void* cf = open(CORE_FOUNDATION_PATH, l.reason);
        void* appkit = open(APPKIT_PATH, l.reason);
        void* cg = open(CORE_GRAPHICS_PATH, l.reason);
        void* services = open(APPLICATION_SERVICES_PATH, l.reason);
        void* iokit = open(IOKIT_PATH, l.reason);
        void* av = open(AVFOUNDATION_PATH, l.reason);

        bind(objc, "objc_getClass", l.objc_getClass);
        bind(objc, "sel_registerName", l.sel_registerName);
        bind(objc, "objc_msgSend", l.objc_msgSend);
        bind(objc, "objc_autoreleasePoolPush", l.objc_autoreleasePoolPush);
        bind(objc, "objc_autoreleasePoolPop", l.objc_autoreleasePoolPop);
        bind(system, "_NSConcreteGlobalBlock", l.NSConcreteGlobalBlock);

        bind(cf, "CFRelease", l.CFRelease);
        bind(cf, "CFRunLoopGetCurrent", l.CFRunLoopGetCurrent);
        bind(cf, "CFRunLoopAddSource", l.CFRunLoopAddSource);
        bind(cf, "CFRunLoopRunInMode", l.CFRunLoopRunInMode);
        bind(cf, "CFRunLoopStop", l.CFRunLoopStop);
        bind(cf, "CFMachPortCreateRunLoopSource", l.CFMachPortCreateRunLoopSource);
        bind(cf, "CFDictionaryCreate", l.CFDictionaryCreate);
        bind(cf, "kCFRunLoopCommonModes", l.kCFRunLoopCommonModes);
        bind(cf, "kCFRunLoopDefaultMode", l.kCFRunLoopDefaultMode);
        bind(cf, "kCFBooleanTrue", l.kCFBooleanTrue);
        bind(cf, "kCFTypeDictionaryKeyCallBacks", l.kCFTypeDictionaryKeyCallBacks);
        bind(cf, "kCFTypeDictionaryValueCallBacks", l.kCFTypeDictionaryValueCallBacks);

        bind(cg, "CGEventSourceCreate", l.CGEventSourceCreate);
        bind(cg, "CGEventCreateKeyboardEvent", l.CGEventCreateKeyboardEvent);
        bind(cg, "CGEventSetFlags", l.CGEventSetFlags);
        bind(cg, "CGEventPost", l.CGEventPost);
        bind(cg, "CGEventGetIntegerValueField", l.CGEventGetIntegerValueField);
        bind(cg, "CGEventGetFlags", l.CGEventGetFlags);
        bind(cg, "CGEventKeyboardGetUnicodeString", l.CGEventKeyboardGetUnicodeString);
        bind(cg, "CGEventTapCreate", l.CGEventTapCreate);
        bind(cg, "CGEventTapEnable", l.CGEventTapEnable);

        bind(services, "AXIsProcessTrusted", l.AXIsProcessTrusted);
        bind(services, "AXIsProcessTrustedWithOptions", l.AXIsProcessTrustedWithOptions);
        bind(services, "kAXTrustedCheckOptionPrompt", l.kAXTrustedCheckOptionPrompt);
        bind(iokit, "IOHIDCheckAccess", l.IOHIDCheckAccess);
        bind(iokit, "IOHIDRequestAccess", l.IOHIDRequestAccess);
        bind(av, "AVMediaTypeAudio", l.AVMediaTypeAudio);

        l.objc = l.objc_getClass && l.sel_registerName && l.objc_msgSend && l.objc_autoreleasePoolPush &&
                 l.objc_autoreleasePoolPop;
        l.appkit = l.objc && appkit != nullptr && l.CFRelease != nullptr;
        l.quartz = l.CFRelease && l.CFRunLoopGetCurrent && l.CFRunLoopAddSource && l.CFRunLoopRunInMode &&
                   l.CFRunLoopStop && l.CFMachPortCreateRunLoopSource && l.kCFRunLoopCommonModes &&
                   l.kCFRunLoopDefaultMode && l.CGEventSourceCreate && l.CGEventCreateKeyboardEvent &&
                   l.CGEventSetFlags && l.CGEventPost && l.CGEventGetIntegerValueField && l.CGEventGetFlags &&
                   l.CGEventKeyboardGetUnicodeString && l.CGEventTapCreate && l.CGEventTapEnable;
        l.avfoundation = l.objc && l.AVMediaTypeAudio != nullptr;
        if (l.reason.empty() && !(l.appkit && l.quartz)) {
            l.reason = "the macOS framework bridge is required, but a function of Cocoa or Quartz is missing from "
                       "this system's frameworks.";
        }
    }

    const Library& require_appkit() {
        const auto& lib = loaded();
        if (!lib.appkit) throw BridgeUnavailable(lib.reason);
        return lib;
    }
    const Library& quartz() {
        const auto& lib = loaded();
        if (!lib.quartz) throw BridgeUnavailable(lib.reason);
        return lib;
    }
    const Library& require_avfoundation() {
        const auto& lib = loaded();
        if (!lib.avfoundation) throw BridgeUnavailable(lib.reason_or("AVFoundation is missing"));
        return lib;
    }

    id cls(const char* name) { return lib_.objc_getClass(name); }

    template <typename R, typename... A>
    R send(id receiver, const char* selector, A... args) {
        using Message = R (*)(id, SEL, A...);
        return reinterpret_cast<Message>(lib_.objc_msgSend)(receiver, lib_.sel_registerName(selector), args...);
    }

    id pasteboard() { return send<id>(cls("NSPasteboard"), "generalPasteboard"); }
    unsigned long count(id array) { return array == nullptr ? 0 : send<unsigned long>(array, "count"); }
    id string(const std::string& text) { return send<id>(cls("NSString"), "stringWithUTF8String:", text.c_str()); }
    std::string utf8(id string) {
        const char* text = string == nullptr ? nullptr : send<const char*>(string, "UTF8String");
        return text == nullptr ? std::string() : std::string(text);
    }

    std::once_flag once_;
    Library lib_;
};

}  // namespace

MacBridgePtr system_bridge() {
    static const MacBridgePtr bridge = std::make_shared<SystemBridge>();
    return bridge;
}

}  // namespace loquanta::platform::macos
