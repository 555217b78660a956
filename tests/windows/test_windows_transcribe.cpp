// The file transcriber of the Windows build under wine: WAV files of every
// common encoding decoded and resampled to 16 kHz, and parlino-transcribe.exe
// writing subtitles for one with a generated model (started through
// CreateProcessW like any tool).
#include "file_transcribe/audio_file.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Puts the process id in the name, so two runs at once don't share a folder. Clearing it first
// matters because ids are reused: files of an earlier process with the same id would otherwise
// still be there.
fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("loquanta-wt-" + name + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A Unix path of the build as the Windows program sees it (wine's Z: drive).
fs::path from_build(const char* unix_path) { return fs::path(std::string("Z:") + unix_path).make_preferred(); }

// Low byte first, as RIFF files need: put16(s, 0x1234) appends 34 12. put32 builds on it by
// writing the low half before the high one.
void put16(std::string& s, unsigned v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF); }
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// One encoding for wav_file() to produce. `bits` must be a multiple of 8, and 32 when is_float is
// set, because float samples are written as four bytes regardless of `bits`.
struct WavSpec {
    const char* label;
    int rate;
    int channels;
    int bits;
    bool is_float;
    bool extensible;
    // Makes a reader walk the chunk list instead of expecting the samples at byte 44.
    bool extra_chunk;  // a LIST chunk before the data
};

// A 440 Hz tone of amplitude 0.5 in every channel, `seconds` long.
std::string wav_file(const WavSpec& w, double seconds) {
    // At 44100 Hz, 2.0 seconds give 88200 frames; a fraction of a frame is cut off.
    const int frames = static_cast<int>(w.rate * seconds);
    const int bytes = w.bits / 8;
    std::string data;
    for (int f = 0; f < frames; ++f) {
        const double v = 0.5 * std::sin(2 * M_PI * 440.0 * f / w.rate);
        for (int c = 0; c < w.channels; ++c) {
            if (w.is_float) {
                const float x = static_cast<float>(v);
                data.append(reinterpret_cast<const char*>(&x), 4);
            } else if (bytes == 1) {
                // 8-bit WAV samples are unsigned with silence at 128, unlike the wider signed
                // ones. A peak of 0.5 becomes lround(63.5) = 64, stored as 192.
                data += static_cast<char>(static_cast<int>(std::lround(v * 127)) + 128);
            } else {
                // Scales to the largest positive value of the width: 32767 for 16 bits, so 0.5
                // becomes 16384. The unsigned 1u keeps the shift by 31 defined for 32-bit samples.
                const auto q = static_cast<std::int32_t>(std::lround(v * ((1u << (w.bits - 1)) - 1)));
                // Emits just the low `bytes` bytes, lowest first; for 24 bits the top byte of q is
                // a mere sign extension and is dropped.
                for (int b = 0; b < bytes; ++b) data += static_cast<char>(q >> (8 * b) & 0xFF);
            }
        }
    }
    std::string fmt;
    // 0xFFFE says that the real format stands in the extension below; 3 is IEEE float and 1 is
    // integer PCM.
    const unsigned tag = w.extensible ? 0xFFFE : (w.is_float ? 3 : 1);
    put16(fmt, tag);
    put16(fmt, static_cast<unsigned>(w.channels));
    put32(fmt, static_cast<std::uint32_t>(w.rate));
    // Bytes per second, then bytes per frame: 16-bit stereo at 44100 Hz gives 176400 and 4.
    put32(fmt, static_cast<std::uint32_t>(w.rate * w.channels * bytes));
    put16(fmt, static_cast<unsigned>(w.channels * bytes));
    put16(fmt, static_cast<unsigned>(w.bits));
    if (w.extensible) {
        // The extension's size: 2 bytes of valid bits, 4 of channel mask and 16 of GUID. With it
        // the fmt chunk grows from 16 to 40 bytes.
        put16(fmt, 22);
        put16(fmt, static_cast<unsigned>(w.bits));
        put32(fmt, 0);                                  // channel mask
        put16(fmt, w.is_float ? 3 : 1);                 // the sub-format GUID's first field
        // The length is given explicitly because the bytes contain zeros, at which a plain C
        // string would end.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    // "WAVE" belongs to the body because the RIFF size counts it. A plain file therefore has 44
    // bytes before its samples: 8 of RIFF header, 4 of "WAVE", 24 of fmt chunk and 8 of data
    // header.
    std::string body = "WAVEfmt ";
    put32(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    if (w.extra_chunk) {
        body += "LIST";
        // The declared size is 5 while 6 bytes follow. A reader that skips just 5 lands one byte
        // early and misses the data chunk.
        put32(body, 5);
        body += std::string("INFOx\0", 6);  // odd size: padded to even
    }
    body += "data";
    put32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    std::string file = "RIFF";
    put32(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

TEST(WindowsWav, EveryCommonEncodingDecodesToSixteenKilohertzMono) {
    // Between them the rows cover rates below, at and above the 16 kHz target, so upsampling,
    // plain copying and downsampling are each exercised.
    const WavSpec specs[] = {
        {"16-bit mono 16 kHz", 16000, 1, 16, false, false, false},
        {"16-bit stereo 44.1 kHz", 44100, 2, 16, false, false, true},
        {"24-bit mono 48 kHz", 48000, 1, 24, false, false, false},
        {"32-bit int stereo 8 kHz", 8000, 2, 32, false, false, false},
        {"8-bit mono 22.05 kHz", 22050, 1, 8, false, false, false},
        {"float mono 16 kHz", 16000, 1, 32, true, false, false},
        {"extensible float 6 channels 48 kHz", 48000, 6, 32, true, true, false},
        {"extensible 16-bit stereo 32 kHz", 32000, 2, 16, false, true, true},
    };
    const fs::path dir = scratch("wav");
    for (const WavSpec& spec : specs) {
        const fs::path file = dir / "tone.wav";
        ASSERT_EQ(loquanta::util::write_file_atomic(file, wav_file(spec, 2.0)), "");
        const auto samples = loquanta::file_transcribe::load_audio_file(file, 16000);
        ASSERT_TRUE(samples) << spec.label;
        // Two seconds at 16 kHz are 32000 samples; the tolerance of 160 is 10 ms, room for a
        // resampler's rounding at the ends.
        EXPECT_NEAR(static_cast<double>(samples->size()), 32000.0, 160.0) << spec.label;
        double energy = 0;
        // Leaves out the first and last quarter second, where resampling may distort the tone. The
        // 24000 samples in between hold 660 whole periods of 440 Hz, so the RMS isn't skewed by a
        // partial one. Since the channels are identical, a down-mix that summed instead of
        // averaging would fail here too.
        for (std::size_t i = 4000; i < 28000; ++i) energy += (*samples)[i] * (*samples)[i];
        EXPECT_NEAR(std::sqrt(energy / 24000), 0.5 / std::sqrt(2.0), 0.01) << spec.label;  // the tone's RMS
    }
    fs::remove_all(dir);
}

TEST(WindowsWav, DamagedFilesAreRefusedAndCutFilesReadToTheirEnd) {
    const fs::path dir = scratch("bad");
    const WavSpec plain{"", 16000, 1, 16, false, false, false};
    // The damaged files below are cut from this one by offset: format tag at 20, sample rate at
    // 24, data chunk header at 36, samples from 44 on.
    const std::string good = wav_file(plain, 1.0);
    struct Bad {
        const char* label;
        // A std::string, not a C string, because the contents include zero bytes.
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"not RIFF", "RIFX" + good.substr(4)},
        {"no data chunk", good.substr(0, 36)},
        {"ADPCM", good.substr(0, 20) + std::string("\x02\x00", 2) + good.substr(22)},
        {"1 Hz", good.substr(0, 24) + std::string("\x01\x00\x00\x00", 4) + good.substr(28)},  // refused outright
    };
    for (const Bad& b : bad) {
        ASSERT_EQ(loquanta::util::write_file_atomic(dir / "bad.wav", b.bytes), "");
        EXPECT_FALSE(loquanta::file_transcribe::load_audio_file(dir / "bad.wav", 16000)) << b.label;
    }
    // A recording cut off mid-way: the header promises more than the file has.
    ASSERT_EQ(loquanta::util::write_file_atomic(dir / "cut.wav", good.substr(0, 44 + 8000)), "");
    const auto cut = loquanta::file_transcribe::load_audio_file(dir / "cut.wav", 16000);
    ASSERT_TRUE(cut);
    // 8000 bytes of 16-bit mono are 4000 samples. The count is exact because the file is already
    // at the requested rate.
    EXPECT_EQ(cut->size(), 4000u);
    fs::remove_all(dir);
}

// Windows' own decoders (under wine: its GStreamer plugins) behind the WAV reader.
TEST(WindowsMedia, AnMp4FileDecodesThroughWindowsDecoders) {
    const auto samples = loquanta::file_transcribe::load_audio_file(from_build(LOQUANTA_TEST_MP4), 16000);
    ASSERT_TRUE(samples) << "jfk.mp4 did not decode";
    // jfk.wav lasts 11.0 s; AAC adds a little padding at the ends.
    EXPECT_NEAR(static_cast<double>(samples->size()) / 16000.0, 11.0, 0.2);
    double energy = 0;
    for (float v : *samples) energy += v * v;
    // An RMS of 0.01 is 40 dB below full scale, low enough for quiet speech but above a decoder
    // that returns zeros.
    EXPECT_GT(std::sqrt(energy / static_cast<double>(samples->size())), 0.01);  // speech, not silence
}

TEST(WindowsTranscribe, WritesSubtitlesForAWavAndAnMp4File) {
    const fs::path dir = scratch("srt");
    // Everything below needs this model, so a failure stops the test here and shows the tool's own
    // error output.
    const auto model = loquanta::util::run_process(
        {from_build(LOQUANTA_MAKE_TEST_MODEL_EXE).string(), "--out", (dir / "model").string(), "--size", "micro",
         "--data-dir", from_build(LOQUANTA_TEST_DATA_DIR).string()},
        {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(model.ok()) << model.error << model.err;
    fs::copy_file(from_build(LOQUANTA_TEST_DATA_DIR) / "jfk.wav", dir / "talk.wav");  // 11 s of speech
    fs::copy_file(from_build(LOQUANTA_TEST_MP4), dir / "film.mp4");

    const struct {
        const char* input;
        const char* format;
    } runs[] = {{"talk.wav", "srt"}, {"talk.wav", "vtt"}, {"film.mp4", "srt"}};
    for (const auto& r : runs) {
        const std::string format = r.format;
        // Each run gets its own output folder, such as talk.wav-srt, so the search below can't
        // pick up a file of an earlier run.
        const fs::path out = dir / (std::string(r.input) + "-" + format);
        const auto run = loquanta::util::run_process(
            {from_build(LOQUANTA_TRANSCRIBE_EXE).string(), "--model", (dir / "model").string(), "--format", format,
             "--out", out.string(), (dir / r.input).string()},
            {.timeout = std::chrono::seconds(120)});
        ASSERT_TRUE(run.ok()) << r.input << " " << format << ": " << run.out << run.err;
        // The program picks the file name itself, so the result is found by its extension; the
        // path stays empty if there is none.
        fs::path written;
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == "." + format) written = entry.path();
        ASSERT_FALSE(written.empty()) << "no ." << format << " file in " << out.string();
        const std::string text = loquanta::util::read_file(written).data.value_or("");
        if (format == "srt") {
            // rfind with position 0 tests for a prefix. The first cue must be number 1 and start
            // within the first minute.
            EXPECT_EQ(text.rfind("1\n00:00:", 0), 0u) << text;
            EXPECT_NE(text.find(",", 0), std::string::npos);  // SRT's comma before the milliseconds
        } else {
            EXPECT_EQ(text.rfind("WEBVTT", 0), 0u) << text;
        }
        EXPECT_NE(text.find(" --> "), std::string::npos) << text;
    }

    const auto missing = loquanta::util::run_process(
        {from_build(LOQUANTA_TRANSCRIBE_EXE).string(), "--model", (dir / "model").string(), (dir / "none.wav").string()},
        {.timeout = std::chrono::seconds(60)});
    // Checked apart from the exit code, so that a program that failed to launch doesn't pass for
    // one that refused the missing input.
    EXPECT_TRUE(missing.started);
    EXPECT_NE(missing.exit_code, 0);
    fs::remove_all(dir);
}

}  // namespace
