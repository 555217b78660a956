#include "util/dynamic_library.hpp"

#include <windows.h>

namespace loquanta::util {

// A bare name is looked for in the system folder only, never in the current
// folder or beside a document the user opened.
DynamicLibrary::DynamicLibrary(const std::filesystem::path& library) {
    if (library.empty()) return;
    const DWORD search = library.has_parent_path() ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
                                                   : LOAD_LIBRARY_SEARCH_SYSTEM32;
    handle_ = ::LoadLibraryExW(library.c_str(), nullptr, search);
}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* DynamicLibrary::symbol(const char* name) const {
    return handle_ ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name)) : nullptr;
}

}  // namespace loquanta::util
