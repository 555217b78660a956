// Streaming and live-preview dictation are not built into this program yet.
// Their toggles fall back to a batch recording (so the trigger still
// dictates), their stop commands are ignored, and there is never a live
// session to shut down. Building those modes replaces this file.

#include "core/constants.hpp"
#include "engine/dictation_engine.hpp"

namespace loquanta::engine {

void DictationEngine::_toggle_streaming() {
    if (state_ == core::IDLE) _log("Streaming dictation is not available in this build; recording in batch mode.");
    _toggle_batch();
}

void DictationEngine::_toggle_preview() {
    if (state_ == core::IDLE) _log("Live preview is not available in this build; recording in batch mode.");
    _toggle_batch();
}

void DictationEngine::_finalize_streaming() {
    _log("Ignoring %s: streaming dictation is not available in this build.", core::CMD_STOP_STREAM);
}

void DictationEngine::_finalize_preview() {
    _log("Ignoring %s: live preview is not available in this build.", core::CMD_STOP_PREVIEW);
}

void DictationEngine::_shutdown_live_session(double /*limit_seconds*/) {}

}  // namespace loquanta::engine
