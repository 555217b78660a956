#include "file_transcribe/transcribe_cli.hpp"

#include "util/process.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <io.h>
#include <iostream>

namespace loquanta::file_transcribe {

namespace {

std::atomic<bool> g_interrupted{false};

// Ctrl+C, Ctrl+Break and a closing console stop the run between files, as
// SIGINT and SIGTERM do elsewhere.
BOOL WINAPI on_console_event(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_interrupted.store(true);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

int transcribe_cli_main(int argc, char** argv) {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
    // The messages are UTF-8 (file names, transcripts).
    ::SetConsoleOutputCP(CP_UTF8);
    const std::vector<std::string> args = util::program_arguments(argc, argv);
    const CliStreams streams{std::cout, std::cerr, ::_isatty(::_fileno(stderr)) != 0,
                             [] { return g_interrupted.load(); }};
    return run_transcribe_cli({args.begin() + (args.empty() ? 0 : 1), args.end()}, streams);
}

}  // namespace loquanta::file_transcribe
