#include "asr/error.hpp"
#include "asr/onnx_file.hpp"
#include "asr/transcribe.hpp"
#include "asr/vad.hpp"

#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
    const char* src = std::getenv("LOQUANTA_SOURCE_DIR");
    return src ? fs::path(src) : test::test_data_dir().parent_path().parent_path();
}

fs::path vad_file() { return source_dir() / "data" / "silero_vad_v6.onnx"; }

const SileroVad& vad() {
    static const SileroVad v = SileroVad::read(vad_file());
    return v;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// 16-bit PCM mono WAV -> float samples in [-1, 1).
std::vector<float> read_wav(const fs::path& path) {
    const std::string b = read_bytes(path);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        throw std::runtime_error(path.string() + ": not a WAV file");
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const std::uint32_t size = u32(pos + 4);
        if (b.compare(pos, 4, "data") == 0) {
            std::vector<float> out(size / 2);
            for (std::size_t i = 0; i < out.size(); ++i) {
                std::int16_t s;
                std::memcpy(&s, b.data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error(path.string() + ": no data chunk");
}

const std::vector<float>& jfk() {
    static const std::vector<float> samples = read_wav(test::test_data_dir() / "jfk.wav");
    return samples;
}

// ---------------------------------------------------------------------------
// An independent, deliberately plain float64 computation of the network,
// written from the ONNX graph: reflect-pad 128 on both sides, a 256-point
// windowed DFT computed from its formula (frame 0 dropped), four convolutions
// with zero padding, an ONNX LSTM (gates i, o, f, c) and the sigmoid head.
class ReferenceNetwork {
public:
    explicit ReferenceNetwork(const OnnxModel& m) : m_(m) {}

    std::vector<double> run(const std::vector<float>& padded_audio) {
        const std::size_t windows = padded_audio.size() / 512;
        std::vector<double> h(128, 0.0), c(128, 0.0), out;
        for (std::size_t w = 0; w < windows; ++w) {
            std::vector<double> x(576, 0.0);
            for (int j = 0; j < 576; ++j) {
                const long i = static_cast<long>(w) * 512 - 64 + j;
                x[static_cast<std::size_t>(j)] = i < 0 ? 0.0 : padded_audio[static_cast<std::size_t>(i)];
            }
            out.push_back(step(x, h, c));
        }
        return out;
    }

private:
    const std::vector<float>& f(const char* name) const { return m_.initializers.at(name).floats; }

    double step(const std::vector<double>& x, std::vector<double>& h, std::vector<double>& c) const {
        std::vector<double> p(832);
        for (int j = 0; j < 832; ++j) {
            int k = j - 128;
            if (k < 0) k = -k;
            if (k > 575) k = 2 * 575 - k;
            p[static_cast<std::size_t>(j)] = x[static_cast<std::size_t>(k)];
        }
        // [channel][time] feature maps
        std::vector<std::vector<double>> mag(129, std::vector<double>(4));
        for (int frame = 1; frame <= 4; ++frame) {
            for (int k = 0; k < 129; ++k) {
                double re = 0, im = 0;
                for (int n = 0; n < 256; ++n) {
                    const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 256);
                    const double v = hann * p[static_cast<std::size_t>(128 * frame + n)];
                    re += v * std::cos(2 * std::numbers::pi * k * n / 256);
                    im -= v * std::sin(2 * std::numbers::pi * k * n / 256);
                }
                mag[static_cast<std::size_t>(k)][static_cast<std::size_t>(frame - 1)] = std::sqrt(re * re + im * im);
            }
        }
        auto conv = [&](const std::vector<std::vector<double>>& in, const char* name, int out_ch, int stride) {
            const std::vector<float>& w = f((std::string("encoder.conv_layers.") + name + ".weight").c_str());
            const std::vector<float>& b = f((std::string("encoder.conv_layers.") + name + ".bias").c_str());
            const int in_ch = static_cast<int>(in.size());
            const int t_in = static_cast<int>(in[0].size());
            const int t_out = (t_in + 2 - 3) / stride + 1;
            std::vector<std::vector<double>> y(static_cast<std::size_t>(out_ch), std::vector<double>(static_cast<std::size_t>(t_out)));
            for (int o = 0; o < out_ch; ++o)
                for (int t = 0; t < t_out; ++t) {
                    double acc = b[static_cast<std::size_t>(o)];
                    for (int ci = 0; ci < in_ch; ++ci)
                        for (int k = 0; k < 3; ++k) {
                            const int s = t * stride + k - 1;
                            if (s >= 0 && s < t_in)
                                acc += w[static_cast<std::size_t>((o * in_ch + ci) * 3 + k)] * in[static_cast<std::size_t>(ci)][static_cast<std::size_t>(s)];
                        }
                    y[static_cast<std::size_t>(o)][static_cast<std::size_t>(t)] = std::max(0.0, acc);
                }
            return y;
        };
        auto e = conv(conv(conv(conv(mag, "0", 128, 1), "1", 64, 2), "2", 64, 2), "3", 128, 1);
        const std::vector<float>& W = f("onnx::LSTM_209");
        const std::vector<float>& R = f("onnx::LSTM_210");
        const std::vector<float>& B = f("onnx::LSTM_211");
        std::vector<double> g(512);
        for (int r = 0; r < 512; ++r) {
            double acc = static_cast<double>(B[static_cast<std::size_t>(r)]) + B[static_cast<std::size_t>(512 + r)];
            for (int k = 0; k < 128; ++k)
                acc += W[static_cast<std::size_t>(r * 128 + k)] * e[static_cast<std::size_t>(k)][0] +
                       R[static_cast<std::size_t>(r * 128 + k)] * h[static_cast<std::size_t>(k)];
            g[static_cast<std::size_t>(r)] = acc;
        }
        auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
        double logit = f("decoder.conv1d.bias")[0];
        for (std::size_t k = 0; k < 128; ++k) {
            const double i = sig(g[k]), o = sig(g[128 + k]), fg = sig(g[256 + k]), cell = std::tanh(g[384 + k]);
            c[k] = fg * c[k] + i * cell;
            h[k] = o * std::tanh(c[k]);
            logit += f("decoder.conv1d.weight")[k] * std::max(0.0, h[k]);
        }
        return sig(logit);
    }

    const OnnxModel& m_;
};

TEST(SileroVad, ReadsTheV6File) {
    const OnnxModel m = read_onnx(vad_file());
    EXPECT_EQ(m.producer, "pytorch");
    EXPECT_EQ(m.inputs, (std::vector<std::string>{"input", "h", "c"}));
    EXPECT_EQ(m.outputs, (std::vector<std::string>{"speech_probs", "hn", "cn"}));
    EXPECT_EQ(m.nodes.size(), 25u);
    EXPECT_FLOAT_EQ(m.tensor("decoder.conv1d.bias", 1, {1}).floats[0], 0.058470998f);
    // The STFT basis is the periodic-Hann-windowed DFT (cosine rows, then negative sine rows).
    const auto& basis = m.tensor("encoder.feature_extractor.forward_basis_buffer", 1, {258, 1, 256}).floats;
    double max_err = 0;
    for (int k = 0; k < 129; ++k)
        for (int n = 0; n < 256; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 256);
            max_err = std::max(max_err, std::abs(basis[static_cast<std::size_t>(k * 256 + n)] - hann * std::cos(2 * std::numbers::pi * k * n / 256)));
            max_err = std::max(max_err, std::abs(basis[static_cast<std::size_t>((129 + k) * 256 + n)] + hann * std::sin(2 * std::numbers::pi * k * n / 256)));
        }
    EXPECT_LT(max_err, 1e-6);
}

TEST(SileroVad, ProbabilitiesMatchAnIndependentComputation) {
    const OnnxModel m = read_onnx(vad_file());
    ReferenceNetwork reference(m);
    // Eight windows from the middle of a spoken sentence, plus the padding window.
    const std::vector<float> excerpt(jfk().begin() + 16000, jfk().begin() + 16000 + 8 * 512);
    std::vector<float> padded = excerpt;
    padded.resize(padded.size() + 512, 0.0f);
    const std::vector<double> expected = reference.run(padded);
    const std::vector<float> got = vad().speech_probabilities(excerpt);
    ASSERT_EQ(got.size(), 9u);
    double spread = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 2e-5) << "window " << i;
        spread = std::max(spread, std::abs(expected[i] - expected[0]));
    }
    EXPECT_GT(spread, 0.1);  // the windows differ, so the comparison says something

    // Feeding the same windows one by one gives the same numbers.
    SileroVad::Stream stream = vad().start_stream();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(vad().process_window(std::span<const float>(padded).subspan(i * 512, 512), stream), got[i], 2e-5);
}

TEST(SileroVad, PadsTheEndLikeTheReference) {
    // 1000 samples -> 2 windows; exactly 1024 -> 3 windows (one extra zero window).
    EXPECT_EQ(vad().speech_probabilities(std::vector<float>(1000, 0.1f)).size(), 2u);
    EXPECT_EQ(vad().speech_probabilities(std::vector<float>(1024, 0.1f)).size(), 3u);
    EXPECT_EQ(vad().speech_probabilities({}).size(), 1u);
    // With fewer than 64 padding samples the last 64 samples of the final window are zeroed:
    // 1000 samples of which the last 40 are noise give the same result as zeros there.
    std::vector<float> a(jfk().begin() + 20000, jfk().begin() + 20000 + 1000);
    std::vector<float> b = a;
    std::fill(b.end() - 40, b.end(), 0.0f);
    a.resize(1020);  // 1020 = 2 * 512 - 4: the final 64 samples [960, 1024) include a[960..1020)
    b.resize(1020);
    std::fill(a.begin() + 960, a.end(), 0.7f);
    std::fill(b.begin() + 960, b.end(), 0.0f);
    EXPECT_EQ(vad().speech_probabilities(a), vad().speech_probabilities(b));
}

TEST(SileroVad, FindsSpeechInsideSilence) {
    // 2 s of silence, the 11 s recording, 3 s of silence.
    const std::int64_t lead = 2 * 16000, tail = 3 * 16000;
    std::vector<float> audio(static_cast<std::size_t>(lead), 0.0f);
    audio.insert(audio.end(), jfk().begin(), jfk().end());
    audio.resize(audio.size() + static_cast<std::size_t>(tail), 0.0f);
    const auto n = static_cast<std::int64_t>(audio.size());
    const auto speech_end = lead + static_cast<std::int64_t>(jfk().size());

    const std::vector<float> p = vad().speech_probabilities(audio);
    double silence_max = 0, speech_sum = 0;
    int speech_windows = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto x = static_cast<std::int64_t>(i) * 512;
        if (x + 512 <= lead || x >= speech_end + 8000) silence_max = std::max<double>(silence_max, p[i]);
        if (x >= lead + 8000 && x + 512 <= speech_end - 16000) {
            speech_sum += p[i];
            ++speech_windows;
        }
    }
    EXPECT_LT(silence_max, 0.05);
    EXPECT_GT(speech_sum / speech_windows, 0.5);  // the recording has pauses between phrases

    VadOptions engine;  // the settings the dictation engine uses
    engine.min_silence_duration_ms = 500;
    engine.speech_pad_ms = 200;
    const std::vector<SpeechChunk> chunks = get_speech_timestamps(vad(), audio, engine);
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
        EXPECT_GE(c.start, lead - 3200 - 512) << "chunk starts in the leading silence";
        EXPECT_LE(c.end, speech_end + 3200 + 512) << "chunk ends in the trailing silence";
        EXPECT_LT(c.start, c.end);
    }
    for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_GE(chunks[i].start, chunks[i - 1].end);
    // The first word starts within the first second of the recording, the last ends near its end.
    EXPECT_LT(chunks.front().start, lead + 16000);
    EXPECT_GT(chunks.back().end, speech_end - 24000);

    // The collected audio is the chunks back to back, and times map back into them.
    const std::vector<float> collected = collect_chunks(audio, chunks);
    std::int64_t total = 0;
    for (const auto& c : chunks) total += c.end - c.start;
    EXPECT_EQ(static_cast<std::int64_t>(collected.size()), total);
    EXPECT_LT(total, n);
    EXPECT_GT(total, 7 * 16000);  // most of the 11 s recording is speech
    const SpeechTimestampsMap map(chunks, 16000);
    EXPECT_NEAR(map.original_time(0.0, false), static_cast<double>(chunks.front().start) / 16000, 0.006);
    EXPECT_NEAR(map.original_time(static_cast<double>(total) / 16000, true),
                static_cast<double>(chunks.back().end) / 16000, 0.006);
}

TEST(SileroVad, NoSpeechInSilenceOrNoise) {
    std::vector<float> noise(16000 * 3);
    std::uint32_t state = 12345;
    for (float& s : noise) {
        state = state * 1664525u + 1013904223u;
        s = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.002f;  // -60 dBFS hiss
    }
    EXPECT_TRUE(get_speech_timestamps(vad(), noise).empty());
    EXPECT_TRUE(get_speech_timestamps(vad(), std::vector<float>(16000, 0.0f)).empty());
    EXPECT_TRUE(collect_chunks(noise, {}).empty());
}

// ---------------------------------------------------------------------------
// The state machine on hand-made probabilities: windows of 512 samples.
std::vector<float> windows(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<float> p;
    for (const auto& [count, value] : runs) p.insert(p.end(), static_cast<std::size_t>(count), value);
    return p;
}

TEST(SpeechTimestamps, StateMachineTable) {
    VadOptions base;
    base.min_silence_duration_ms = 100;  // 1600 samples: 4 silent windows end speech
    base.speech_pad_ms = 0;
    VadOptions padded = base;
    padded.speech_pad_ms = 40;  // 640 samples
    VadOptions min_speech = base;
    min_speech.min_speech_duration_ms = 100;  // 1600 samples
    VadOptions max_speech = base;
    max_speech.max_speech_duration_s = 0.2f;  // 3200 - 512 = 2688 samples

    struct Case {
        const char* what;
        std::vector<float> p;
        VadOptions options;
        std::vector<SpeechChunk> expected;
    };
    const std::vector<Case> cases = {
        {"no speech", windows({{20, 0.1f}}), base, {}},
        {"one burst", windows({{3, 0.1f}, {5, 0.9f}, {10, 0.1f}}), base, {{1536, 4096}}},
        // A gap of 2 windows (1024 < 1600 samples of silence) does not end speech.
        {"short gap bridged", windows({{2, 0.1f}, {3, 0.9f}, {2, 0.1f}, {3, 0.9f}, {10, 0.1f}}), base, {{1024, 5120}}},
        {"long gap splits", windows({{2, 0.1f}, {3, 0.9f}, {6, 0.1f}, {3, 0.9f}, {10, 0.1f}}), base,
         {{1024, 2560}, {5632, 7168}}},
        // Between neg_threshold (0.35) and threshold: keeps speech alive, never starts it.
        {"hysteresis", windows({{2, 0.4f}, {2, 0.9f}, {6, 0.4f}, {6, 0.1f}}), base, {{1024, 5120}}},
        {"speech to the end", windows({{2, 0.1f}, {4, 0.9f}}), base, {{1024, 3000}}},
        {"short speech dropped", windows({{2, 0.1f}, {2, 0.9f}, {10, 0.1f}, {4, 0.9f}, {10, 0.1f}}), min_speech,
         {{7168, 9216}}},
        {"padding", windows({{4, 0.1f}, {3, 0.9f}, {10, 0.1f}}), padded, {{2048 - 640, 3584 + 640}}},
        {"padding clipped at the edges", windows({{1, 0.1f}, {3, 0.9f}}), padded, {{0, 2048}}},
        // Two chunks 5 windows apart with pad 640: gap 2560 >= 2 * 640, each side padded.
        {"padding between chunks", windows({{2, 0.1f}, {2, 0.9f}, {5, 0.1f}, {2, 0.9f}, {8, 0.1f}}), padded,
         {{1024 - 640, 2048 + 640}, {4608 - 640, 5632 + 640}}},
        // Over-long speech without a long enough pause is cut where it passes the limit
        // (the second cut falls in the silence, before the silence could end it).
        {"max speech, no pause", windows({{1, 0.1f}, {12, 0.9f}, {6, 0.1f}}), max_speech, {{512, 3584}, {4096, 7168}}},
    };
    for (const auto& c : cases) {
        const std::int64_t n = c.what == std::string("speech to the end") ? 3000 : static_cast<std::int64_t>(c.p.size()) * 512;
        EXPECT_EQ(speech_timestamps(c.p, n, c.options), c.expected) << c.what;
    }
}

TEST(SpeechTimestamps, GapsNarrowerThanTwoPadsAreSplitInHalf) {
    VadOptions o;
    o.min_silence_duration_ms = 100;
    o.speech_pad_ms = 200;  // 3200 samples: 2 * pad exceeds the 2560-sample gap below
    const auto p = windows({{10, 0.1f}, {2, 0.9f}, {5, 0.1f}, {2, 0.9f}, {20, 0.1f}});
    // Raw chunks [5120, 6144) and [8704, 9728): gap 2560 -> each side takes 1280.
    EXPECT_EQ(speech_timestamps(p, static_cast<std::int64_t>(p.size()) * 512, o),
              (std::vector<SpeechChunk>{{5120 - 3200, 6144 + 1280}, {8704 - 1280, 9728 + 3200}}));
}

TEST(SpeechTimestampsMap, MapsBackIntoTheRightChunk) {
    // Chunks at 2-3 s and 5-6 s of the original audio.
    const std::vector<SpeechChunk> chunks = {{32000, 48000}, {80000, 96000}};
    const SpeechTimestampsMap map(chunks, 16000);
    struct Case {
        double t;
        bool is_end;
        double original;
    };
    const Case cases[] = {
        {0.0, false, 2.0},
        {0.5, false, 2.5},
        {1.0, true, 3.0},    // an end exactly at the first chunk's end stays in it
        {1.0, false, 5.0},   // a start there belongs to the next chunk
        {1.5, true, 5.5},
        {2.0, true, 6.0},
        {2.5, false, 6.5},   // past the last chunk: the last chunk's offset
        {0.125, false, 2.12},  // 2.125 is a tie: rounds to even
        {0.675, false, 2.67},  // 2.675 is slightly below in binary
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(map.original_time(c.t, c.is_end), c.original) << c.t;
    const SpeechTimestampsMap none(std::vector<SpeechChunk>{}, 16000);
    EXPECT_DOUBLE_EQ(none.original_time(1.2345, false), 1.2345);

    const std::vector<float> audio = [] {
        std::vector<float> a(100);
        std::iota(a.begin(), a.end(), 0.0f);
        return a;
    }();
    EXPECT_EQ(collect_chunks(audio, std::vector<SpeechChunk>{{2, 4}, {10, 12}, {98, 120}}),
              (std::vector<float>{2, 3, 10, 11, 98, 99}));
}

TEST(SileroVad, RejectsOtherOrDamagedFiles) {
    const std::string bytes = read_bytes(vad_file());
    auto parse = [](const std::string& b) {
        return SileroVad::parse({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, "vad.onnx");
    };
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{100}, bytes.size() / 2, bytes.size() - 1}) {
        try {
            parse(bytes.substr(0, cut));
            ADD_FAILURE() << "a file cut to " << cut << " bytes was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("vad.onnx: ", 0), 0u) << e.what();
        }
    }
    // A different network: a weight with another shape.
    std::string other = bytes;
    const std::string name = "decoder.conv1d.weight";
    ASSERT_NE(other.find(name), std::string::npos);
    try {
        parse(std::string("\x3a\x00", 2));  // a graph field of length 0: a graph without weights
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("expected the Silero VAD v6 network"), std::string::npos) << e.what();
    }
    EXPECT_THROW(SileroVad::read("/nonexistent/vad.onnx"), Error);
}

}  // namespace
}  // namespace loquanta::asr
