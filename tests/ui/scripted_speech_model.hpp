#pragma once
// A scripted speech model for the views' tests: each transcribe call takes
// the next entry of its script, hands over that many segments ("w1 w2" ...),
// and may wait before or after its first segment until the test releases it,
// or throw.
// Calls run on the caller's (worker) thread, as the real model's do.

#include "core/logging.hpp"
#include "engine/whisper_recogniser.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace loquanta::test {

struct SpeechCall {
    int segments = 2;
    bool hold_after_first = false;  // wait for release() after the first segment
    std::string error;              // non-empty: throw this instead
    bool hold_before_first = false; // wait for release() before any segment
};

class ScriptedSpeechModel final : public engine::SpeechModel {
public:
    explicit ScriptedSpeechModel(std::string tag = "seg") : tag_(std::move(tag)) {}

    void script(std::vector<SpeechCall> calls) {
        std::lock_guard lock(mutex_);
        calls_.assign(calls.begin(), calls.end());
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool holding() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return made_;
    }
    std::vector<std::string> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

    asr::TranscriptionInfo transcribe(std::span<const float> audio, const asr::TranscribeOptions&,
                                      const std::function<void(const asr::Segment&)>& on_segment) const override {
        SpeechCall call;
        {
            std::lock_guard lock(mutex_);
            ++made_;
            threads_.push_back(core::current_thread_name());
            if (!calls_.empty()) {
                call = calls_.front();
                calls_.pop_front();
            }
        }
        if (!call.error.empty()) throw std::runtime_error(call.error);
        const auto hold = [this] {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            holding_ = false;
        };
        if (call.hold_before_first) hold();
        for (int i = 0; i < call.segments; ++i) {
            asr::Segment s;
            s.start = i * 0.4;
            s.end = (i + 1) * 0.4;
            s.text = " " + tag_ + std::to_string(i + 1) + " ";
            on_segment(s);
            if (i == 0 && call.hold_after_first) hold();
        }
        asr::TranscriptionInfo info;
        info.duration = static_cast<double>(audio.size()) / 16000.0;
        return info;
    }

private:
    std::string tag_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::deque<SpeechCall> calls_;
    mutable int made_ = 0;
    mutable bool holding_ = false;
    bool released_ = false;
    mutable std::vector<std::string> threads_;
};

}  // namespace loquanta::test
