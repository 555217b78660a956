// Voice-activity filter speed: time to compute the speech probabilities of
// 60 s of audio (median of several runs), as time per second of audio,
// real-time factor and achieved GFLOP/s (the network costs about 1.36 MFLOP
// per 32 ms window). The filter always runs on the calling thread; the two
// thread settings show that the caller's setting does not slow it down.
//
//   bench_vad [--onnx FILE] [--runs N]

#include "asr/primitives.hpp"
#include "asr/vad.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifndef LOQUANTA_SOURCE_DIR
#define LOQUANTA_SOURCE_DIR "."
#endif

namespace asr = loquanta::asr;

int main(int argc, char** argv) {
    std::string onnx = std::string(LOQUANTA_SOURCE_DIR) + "/data/silero_vad_v6.onnx";
    int runs = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--onnx") onnx = argv[i + 1];
        else if (arg == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    }
    const asr::SileroVad vad = asr::SileroVad::read(onnx);
    // 60 s of a speech-like signal: a vowel-ish harmonic stack switching on and off with noise.
    const int seconds = 60;
    std::vector<float> audio(static_cast<std::size_t>(seconds) * 16000);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000;
        const bool voiced = std::fmod(t, 3.0) < 2.0;
        double v = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.01;
        if (voiced)
            for (int h = 1; h <= 8; ++h) v += 0.05 / h * std::sin(2 * M_PI * 140 * h * t);
        audio[i] = static_cast<float>(v);
    }
    const double windows = std::ceil(static_cast<double>(audio.size() + 1) / 512);
    std::printf("voice-activity filter, %d s of audio, %.0f windows, median of %d runs\n", seconds, windows, runs);
    for (const int threads : {1, 2}) {
        asr::primitives::set_num_threads(threads);
        std::vector<double> times;
        for (int r = 0; r < runs + 1; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            const auto p = vad.speech_probabilities(audio);
            const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (r > 0) times.push_back(dt);  // the first run warms caches and thread pools
            if (p.empty()) return 1;
        }
        std::sort(times.begin(), times.end());
        const double median = times[times.size() / 2];
        std::printf("threads %d: %.1f ms total, %.2f ms per second of audio, real-time factor %.4f, %.1f GFLOP/s\n",
                    threads, median * 1e3, median * 1e3 / seconds, median / seconds, windows * 1.36e6 / median / 1e9);
    }
    return 0;
}
