// The engine side of live preview: a streaming session shows the words as
// they form (through on_preview_text) and inserts nothing; when the user
// stops, the whole utterance goes through the batch pipeline, so the pasted
// text is what batch dictation would paste. When the live part cannot start,
// the run falls back to a plain batch recording.

#include "core/constants.hpp"
#include "engine/dictation_engine.hpp"

#include <stdexcept>

namespace loquanta::engine {

using core::CMD_STOP_PREVIEW;
using core::RECORDING;
using core::TRANSCRIBING;

void DictationEngine::_on_trigger_preview() {
    _toggle_dictation("preview", &DictationEngine::_start_preview, CMD_STOP_PREVIEW);
}

bool DictationEngine::_start_preview() {
    if (!recogniser_->is_loaded()) return false;
    preview_fallback_ = false;
    try {
        emit_preview_show();
        StreamingCallbacks cb = _live_callbacks();
        cb.on_text = [this](const std::string& text) { emit_preview_text(text); };
        auto session = std::make_unique<StreamingSession>(*cfg_, audio_input_, std::move(cb));
        // The whole utterance is kept for the batch pipeline.
        session->set_keep_audio(true);
        if (!session->start()) throw std::runtime_error("the live session did not start");
        live_session_ = std::move(session);
    } catch (...) {
        log_.exception("preview start failed; falling back to batch:");
        emit_preview_hide();
        live_session_.reset();
        preview_fallback_ = true;
        return _start_recording();
    }
    _tone(&TonePlayer::start);
    // A live run is bounded like a batch recording: its audio is all kept.
    _arm_auto_stop(CMD_STOP_PREVIEW);
    return true;
}

void DictationEngine::_stop_preview() {
    std::unique_ptr<StreamingSession> session;
    bool fallback;
    std::shared_ptr<WorkQueue> work;
    {
        std::lock_guard lock(state_lock_);
        if (stop_in_progress_) return;
        if (state_ == RECORDING) _emit_state(TRANSCRIBING);  // the auto-stop path
        else if (state_ != TRANSCRIBING) return;
        fallback = preview_fallback_ || !live_session_;
        preview_fallback_ = false;
        if (fallback) {
            // The batch stop takes it from here, with its own checks.
        } else {
            stop_in_progress_ = true;
            session = std::move(live_session_);
            work = work_q_;
        }
    }
    if (fallback) {
        emit_preview_hide();
        _handle_stop(KIND_DICTATION);
        return;
    }
    _cancel_auto_stop();
    _tone(&TonePlayer::stop);
    try {
        session->finalize_and_stop();
    } catch (...) {
        log_.exception("preview finalize failed:");
    }
    std::optional<Audio> audio;
    try {
        audio = session->full_audio();
    } catch (...) {
        log_.exception("preview full_audio failed:");
    }
    session.reset();
    emit_preview_hide();
    if (!audio || audio->empty()) {
        _tone(&TonePlayer::error);
        _finish_idle();
        return;
    }
    _log("Recording stopped (%.2fs). Queued.", static_cast<double>(audio->size()) / sample_rate_);
    if (work) work->put(WorkItem{std::move(*audio), std::string(KIND_DICTATION)});
}

}  // namespace loquanta::engine
