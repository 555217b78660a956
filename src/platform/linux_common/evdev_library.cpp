/*
 * Loads the evdev library with dlopen and wraps two of its functions, which turn key names into
 * codes and back. load hands out one shared object per library name from a cache guarded by a
 * mutex, and key_code and key_name call through the function pointers stored in it.
 */
#include "platform/linux_common/evdev_library.hpp"

#include <dlfcn.h>
#include <linux/input.h>

#include <map>
#include <mutex>

namespace loquanta::platform::linux_common {

std::shared_ptr<const EvdevLibrary> EvdevLibrary::load(const std::string& soname) {
    // A failed load is retried on the next call: the user may install the
    // library while the program runs.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const EvdevLibrary>> loaded;
    std::lock_guard lock(mutex);
    if (auto it = loaded.find(soname); it != loaded.end()) return it->second;
    if (soname.empty()) return nullptr;
    void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto from_name = reinterpret_cast<FromName>(::dlsym(handle, "libevdev_event_code_from_name"));
    auto get_name = reinterpret_cast<GetName>(::dlsym(handle, "libevdev_event_code_get_name"));
    // Both functions are required; a library lacking either is closed again and not cached.
    if (from_name == nullptr || get_name == nullptr) {
        ::dlclose(handle);
        return nullptr;
    }
    auto library = std::make_shared<const EvdevLibrary>(from_name, get_name);
    loaded.emplace(soname, library);
    return library;
}

std::optional<int> EvdevLibrary::key_code(std::string_view name) const {
    // A string_view need not end in a null character, which the C function relies on.
    const std::string text(name);
    const int code = from_name_(EV_KEY, text.c_str());
    if (code < 0) return std::nullopt;
    return code;
}

std::optional<std::string> EvdevLibrary::key_name(int code) const {
    // A negative code would wrap to a huge value in the unsigned cast below.
    if (code < 0 || code > KEY_MAX) return std::nullopt;
    const char* name = get_name_(EV_KEY, static_cast<unsigned int>(code));
    if (name == nullptr) return std::nullopt;
    return std::string(name);
}

bool evdev_available(const std::string& soname) { return EvdevLibrary::load(soname) != nullptr; }

}  // namespace loquanta::platform::linux_common
