/*
 * Runs the command-line tool on the process's own streams and turns SIGINT and SIGTERM into a flag
 * that the run polls through its interrupted callback.
 */
#include "file_transcribe/transcribe_cli.hpp"

#include <atomic>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace loquanta::file_transcribe {

namespace {

std::atomic<bool> g_interrupted{false};

// Just an atomic store, since little else is permitted inside a signal handler.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

}  // namespace

int transcribe_cli_main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    const CliStreams streams{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, [] { return g_interrupted.load(); }};
    return run_transcribe_cli({argv + 1, argv + argc}, streams);
}

}  // namespace loquanta::file_transcribe
