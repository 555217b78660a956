#pragma once
// A shared library loaded at run time (dlopen, LoadLibraryW), for optional
// system libraries such as NVIDIA's management library.

#include <filesystem>

namespace loquanta::util {

class DynamicLibrary {
public:
    // Empty path: nothing is loaded.
    explicit DynamicLibrary(const std::filesystem::path& library);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // The address of an exported symbol, or nullptr.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace loquanta::util
