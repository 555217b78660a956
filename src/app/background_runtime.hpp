#pragma once
// The headless background runtime: one dictation engine with a tray icon,
// used by start-at-login and by users who want no window.

#include "core/config.hpp"

#include <string>

namespace loquanta::app {

// Guesses whether the configured model is already on disk (no download needed).
bool _model_appears_cached(const core::Config& cfg);

// The whole runtime, start to exit; returns the exit code.
int run_background();

}  // namespace loquanta::app
