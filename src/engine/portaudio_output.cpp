#include "engine/portaudio_output.hpp"

#include "core/logging.hpp"
#include "engine/portaudio_library.hpp"
#include "engine/wav_format.hpp"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::engine {

namespace {

core::Logger out_log() { return core::get_logger("parlino.engine"); }

// One sound on its way out. The stream callback reads `samples`; the
// finished callback and the player thread meet under `mutex`.
struct Playback {
    std::vector<std::int16_t> samples;
    int sample_rate = 0;
    std::size_t position = 0;  // the stream callback's alone
    PaStream* stream = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;   // the stream has ended (played out or aborted)
    bool cancelled = false;  // a newer sound or the output's end wants it gone
};

int fill(const void* /*input*/, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* /*time*/,
         PaStreamCallbackFlags /*flags*/, void* user) {
    auto* pb = static_cast<Playback*>(user);
    auto* out = static_cast<std::int16_t*>(output);
    const std::size_t left = pb->samples.size() - pb->position;
    const std::size_t n = std::min<std::size_t>(frames, left);
    std::copy_n(pb->samples.data() + pb->position, n, out);
    std::fill(out + n, out + frames, std::int16_t{0});
    pb->position += n;
    return pb->position >= pb->samples.size() ? paComplete : paContinue;
}

void on_finished(void* user) {
    auto* pb = static_cast<Playback*>(user);
    {
        std::lock_guard lock(pb->mutex);
        pb->finished = true;
    }
    pb->changed.notify_all();
}

// Opens and starts the stream of `pb` on the default output device; throws
// std::runtime_error with the reason when it cannot.
void open_stream(Playback& pb) {
    PortAudioLibrary& lib = PortAudioLibrary::instance();
    std::lock_guard lock(lib.mutex);
    try {
        lib.ensure_initialised();
        const MonoDevice device = default_mono_device(Direction::output, paInt16);
        PaError error = Pa_OpenStream(&pb.stream, nullptr, &device.params, pb.sample_rate, paFramesPerBufferUnspecified,
                                      paClipOff, &fill, &pb);
        if (error != paNoError) {
            pb.stream = nullptr;
            throw std::runtime_error(describe_open_error(error, device, pb.sample_rate));
        }
        lib.stream_opened();
        // PortAudio's ALSA layer drops what is still buffered when a stream
        // completes instead of draining it: silence as long as the output's
        // latency (and a little more) follows the sound, so all of it is heard.
        const PaStreamInfo* stream_info = Pa_GetStreamInfo(pb.stream);
        double latency = stream_info ? stream_info->outputLatency : device.params.suggestedLatency;
        if (!(latency >= 0.0)) latency = device.params.suggestedLatency;
        latency = std::min(latency, 2.0);
        pb.samples.resize(pb.samples.size() + static_cast<std::size_t>((latency + 0.05) * pb.sample_rate));
        error = Pa_SetStreamFinishedCallback(pb.stream, &on_finished);
        if (error == paNoError) error = Pa_StartStream(pb.stream);
        if (error != paNoError) {
            Pa_CloseStream(pb.stream);
            pb.stream = nullptr;
            lib.stream_closed();
            throw std::runtime_error(describe_pa_error(error));
        }
    } catch (...) {
        lib.forget_devices_if_idle();
        throw;
    }
}

void close_stream(Playback& pb, bool cut_off) {
    if (pb.stream == nullptr) return;
    // Outside the library lock: stopping waits for the stream's thread.
    if (cut_off) Pa_AbortStream(pb.stream);
    else Pa_StopStream(pb.stream);
    PortAudioLibrary& lib = PortAudioLibrary::instance();
    std::lock_guard lock(lib.mutex);
    Pa_CloseStream(pb.stream);
    pb.stream = nullptr;
    lib.stream_closed();
}

// The player thread: waits until the sound has played out (or is cut off)
// and closes its stream, so no device stays open between tones.
void wait_and_close(const std::shared_ptr<Playback>& pb) {
    core::set_thread_name("tone-out");
    // A stream that never reports its end is cut off well after it should
    // have ended, rather than holding the device for ever.
    const auto expected = std::chrono::milliseconds(1000 * static_cast<long long>(pb->samples.size()) /
                                                    std::max(pb->sample_rate, 1));
    bool played_out = false;
    {
        std::unique_lock lock(pb->mutex);
        pb->changed.wait_for(lock, expected + std::chrono::seconds(5), [&] { return pb->finished || pb->cancelled; });
        played_out = pb->finished;
    }
    close_stream(*pb, !played_out);
}

class PortAudioOutput : public SoundOutput {
public:
    explicit PortAudioOutput(std::chrono::milliseconds retry_after) : retry_after_(retry_after) {}
    PortAudioOutput(const PortAudioOutput&) = delete;
    PortAudioOutput& operator=(const PortAudioOutput&) = delete;

    ~PortAudioOutput() override {
        std::lock_guard lock(play_mutex_);
        retire_current();
    }

    bool play(std::span<const std::uint8_t> wav) override {
        std::lock_guard lock(play_mutex_);
        auto decoded = decode_wav(wav);
        if (!decoded || decoded->samples.empty()) {
            report_failure("not a 16-bit PCM WAV sound");
            return false;
        }
        auto pb = std::make_shared<Playback>();
        pb->samples = std::move(decoded->samples);
        pb->sample_rate = decoded->sample_rate;

        retire_current();
        // Every attempt to find a device makes the sound libraries print a
        // page of complaints on a machine without sound; after a failure the
        // devices are looked for again only once `retry_after_` has passed.
        const auto now = std::chrono::steady_clock::now();
        if (retry_at_ && now < *retry_at_) return false;
        try {
            open_stream(*pb);
        } catch (const std::exception& e) {
            report_failure(e.what());
            retry_at_ = now + retry_after_;
            return false;
        }
        retry_at_.reset();
        try {
            player_ = std::thread([pb] { wait_and_close(pb); });
        } catch (const std::exception& e) {
            close_stream(*pb, true);
            report_failure(e.what());
            return false;
        }
        current_ = std::move(pb);
        failing_ = false;
        return true;
    }

    bool beep(int /*frequency_hz*/, int /*duration_ms*/) override { return false; }

private:
    // Caller holds play_mutex_: cuts off the sound still playing and waits
    // for its thread to close the stream.
    void retire_current() {
        if (current_) {
            {
                std::lock_guard lock(current_->mutex);
                current_->cancelled = true;
            }
            current_->changed.notify_all();
        }
        if (player_.joinable()) player_.join();
        current_.reset();
    }

    // Caller holds play_mutex_. One warning per run of failures: a machine
    // without sound would otherwise log every tone.
    void report_failure(const std::string& reason) {
        if (!failing_) out_log().warning("Cannot play the feedback tone: %s", reason);
        failing_ = true;
    }

    const std::chrono::milliseconds retry_after_;
    std::mutex play_mutex_;  // one play or shutdown at a time
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::shared_ptr<Playback> current_;
    std::thread player_;
    bool failing_ = false;
};

}  // namespace

std::shared_ptr<SoundOutput> make_portaudio_output(std::chrono::milliseconds retry_after) {
    return std::make_shared<PortAudioOutput>(retry_after);
}

}  // namespace loquanta::engine
