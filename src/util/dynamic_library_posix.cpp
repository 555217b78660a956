/*
 * Wraps one dlopen handle, which stays null after an empty path or a failed load, so symbol
 * lookups then return null.
 */
#include "util/dynamic_library.hpp"

#include <dlfcn.h>

namespace loquanta::util {

DynamicLibrary::DynamicLibrary(const std::filesystem::path& library) {
    if (!library.empty()) handle_ = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace loquanta::util
