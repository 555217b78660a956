#include "engine/portaudio_input.hpp"

#include "core/logging.hpp"
#include "engine/portaudio_library.hpp"

#include <portaudio.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace loquanta::engine {

namespace {

core::Logger pa_log() { return core::get_logger("parlino.engine"); }

std::string describe_flags(PaStreamCallbackFlags flags) {
    std::string out;
    auto add = [&](PaStreamCallbackFlags bit, const char* text) {
        if (flags & bit) {
            if (!out.empty()) out += ", ";
            out += text;
        }
    };
    add(paInputUnderflow, "input underflow");
    add(paInputOverflow, "input overflow");
    add(paPrimingOutput, "priming output");
    return out;
}

class PortAudioStream : public AudioStream {
public:
    explicit PortAudioStream(AudioBlockCallback on_block) : on_block_(std::move(on_block)) {}

    ~PortAudioStream() override {
        try {
            close();
        } catch (...) {
        }
    }

    // Opens `wanted` (empty: the default). A wanted device that is missing
    // or fails to open gives way to the default; `fallback` says why.
    void open(int sample_rate, const std::string& wanted, std::string* fallback) {
        PortAudioLibrary& lib = PortAudioLibrary::instance();
        std::lock_guard lock(lib.mutex);
        try {
            lib.ensure_initialised();
            std::optional<MonoDevice> chosen;
            if (!wanted.empty()) {
                chosen = named_mono_input(wanted, paFloat32);
                if (!chosen && lib.idle()) {
                    // Perhaps plugged in since PortAudio last looked: look again.
                    lib.forget_devices_if_idle();
                    lib.ensure_initialised();
                    chosen = named_mono_input(wanted, paFloat32);
                }
                if (!chosen && fallback) *fallback = "it is not connected";
            }
            PaError error = paNoError;
            if (chosen) {
                error = Pa_OpenStream(&stream_, &chosen->params, nullptr, sample_rate, PORTAUDIO_BLOCK_SAMPLES,
                                      paNoFlag, &PortAudioStream::callback, this);
                if (error != paNoError) {
                    stream_ = nullptr;
                    if (fallback) *fallback = describe_open_error(error, *chosen, sample_rate);
                }
            }
            if (stream_ == nullptr) {
                const MonoDevice device = default_mono_device(Direction::input, paFloat32);
                error = Pa_OpenStream(&stream_, &device.params, nullptr, sample_rate, PORTAUDIO_BLOCK_SAMPLES,
                                      paNoFlag, &PortAudioStream::callback, this);
                if (error != paNoError) {
                    stream_ = nullptr;
                    throw std::runtime_error(describe_open_error(error, device, sample_rate));
                }
            }
            lib.stream_opened();
            error = Pa_StartStream(stream_);
            if (error != paNoError) {
                Pa_CloseStream(stream_);
                stream_ = nullptr;
                lib.stream_closed();
                throw std::runtime_error(describe_pa_error(error));
            }
        } catch (...) {
            lib.forget_devices_if_idle();
            throw;
        }
    }

    void close() override {
        if (stream_ == nullptr) return;
        // Pa_StopStream waits for a running callback: the caller must hold no
        // lock that the callback takes.
        const PaError stop_error = Pa_StopStream(stream_);
        PaError close_error = paNoError;
        {
            // PortAudio's list of open streams is not thread-safe: closing
            // shares the lock with opening (the tone output opens its own).
            PortAudioLibrary& lib = PortAudioLibrary::instance();
            std::lock_guard lock(lib.mutex);
            close_error = Pa_CloseStream(stream_);
            lib.stream_closed();
        }
        stream_ = nullptr;
        if (stop_error != paNoError) throw std::runtime_error(describe_pa_error(stop_error));
        if (close_error != paNoError) throw std::runtime_error(describe_pa_error(close_error));
    }

private:
    static int callback(const void* input, void* /*output*/, unsigned long frames,
                        const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags flags, void* user) {
        thread_local bool named = false;
        try {
            if (!named) {
                core::set_thread_name("audio");
                named = true;
            }
            auto* self = static_cast<PortAudioStream*>(user);
            if (input != nullptr && frames > 0) {
                self->on_block_(static_cast<const float*>(input), frames, describe_flags(flags));
            }
        } catch (...) {
            // Nothing may escape into the audio library's thread.
        }
        return paContinue;
    }

    AudioBlockCallback on_block_;
    PaStream* stream_ = nullptr;
};

class PortAudioInput : public AudioInput {
public:
    explicit PortAudioInput(InputChoice choice) : choice_(std::move(choice)) {}

    std::unique_ptr<AudioStream> open(int sample_rate, AudioBlockCallback on_block) override {
        std::string wanted;
        try {
            if (choice_.device_name) wanted = choice_.device_name();
        } catch (...) {
        }
        auto stream = std::make_unique<PortAudioStream>(std::move(on_block));
        std::string fallback;
        stream->open(sample_rate, wanted, &fallback);
        if (!fallback.empty()) {
            pa_log().warning("Microphone %r unavailable (%s); using the default input device.", wanted, fallback);
            try {
                if (choice_.on_fallback) choice_.on_fallback(wanted, fallback);
            } catch (...) {
            }
        }
        return stream;
    }

    void prepare() override {
        PortAudioLibrary& lib = PortAudioLibrary::instance();
        std::lock_guard lock(lib.mutex);
        try {
            lib.ensure_initialised();
        } catch (const std::exception& e) {
            pa_log().warning("Audio input not ready: %s", e.what());
        }
    }

private:
    InputChoice choice_;
};

}  // namespace

std::shared_ptr<AudioInput> make_portaudio_input(InputChoice choice) {
    return std::make_shared<PortAudioInput>(std::move(choice));
}

InputDevices list_input_devices() {
    InputDevices out;
    PortAudioLibrary& lib = PortAudioLibrary::instance();
    std::lock_guard lock(lib.mutex);
    try {
        // Discovered afresh unless a stream holds PortAudio open.
        lib.forget_devices_if_idle();
        lib.ensure_initialised();
        const PaDeviceIndex fallback = Pa_GetDefaultInputDevice();
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info == nullptr || info->maxInputChannels < 1 || info->name == nullptr) continue;
            if (i == fallback) {
                out.default_name = info->name;
                out.names.insert(out.names.begin(), info->name);
            } else {
                out.names.emplace_back(info->name);
            }
        }
        if (out.names.empty()) out.error = "no default input device (no microphone found)";
    } catch (const std::exception& e) {
        out.error = e.what();
        lib.forget_devices_if_idle();
    }
    return out;
}

}  // namespace loquanta::engine
