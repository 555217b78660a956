#include "app/console.hpp"

#include <windows.h>

#include <cstdio>

namespace loquanta::app {

namespace {

bool usable(DWORD which) {
    const HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

// parlino-cli.exe is a Windows (not console) program, so that a start at
// login opens no console window. Started from a terminal it writes there:
// standard output and error that already lead somewhere (a pipe, a file)
// stay; otherwise the parent's console is joined, if there is one.
void attach_console() {
    if (usable(STD_OUTPUT_HANDLE) && usable(STD_ERROR_HANDLE)) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!usable(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
    if (!usable(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace loquanta::app
