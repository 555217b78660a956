#include "app/single_instance.hpp"

#include "core/constants.hpp"
#include "util/win32_text.hpp"

#include <windows.h>

namespace loquanta::app {

// The system-wide named mutex, owned from creation and held (its handle
// kept open) until the process ends, when the system releases it.
bool acquire_single_instance() {
    static HANDLE mutex = nullptr;
    if (mutex != nullptr) return true;
    const HANDLE handle = ::CreateMutexW(nullptr, TRUE, util::widen(std::string(core::SINGLETON_MUTEX)).c_str());
    const DWORD error = ::GetLastError();
    if (handle == nullptr) return true;  // a failing guard never blocks a start
    if (error == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(handle);
        return false;
    }
    mutex = handle;
    return true;
}

}  // namespace loquanta::app
