// Media decoding on the FFmpeg libraries and the ffmpeg program, against
// files generated from real speech, and the guards that keep a file name or
// a playlist from opening anything but the file itself.
#include "file_transcribe/audio_file.hpp"
#include "file_transcribe/ffmpeg_process_reader.hpp"
#include "media_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <csignal>
#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

using namespace loquanta;
using namespace loquanta::file_transcribe;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSpeechSamples = 176000;  // jfk.wav: 11 s at 16 kHz

// Root-mean-square of a - b over the common length, relative to a's.
double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double diff = 0, ref = 0;
    for (std::size_t i = 0; i < n; ++i) {
        diff += (a[i] - b[i]) * double(a[i] - b[i]);
        ref += a[i] * double(a[i]);
    }
    return ref > 0 ? std::sqrt(diff / ref) : 1.0;
}

// Records which files of a folder get opened while it lives.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() { ::close(fd_); }
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len) names.emplace_back(e->name);
                p += sizeof(inotify_event) + e->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

// A stand-in for the ffmpeg program that never writes anything.
fs::path hanging_ffmpeg(const fs::path& pid_file) {
    const fs::path script = test::media_dir() / "hanging-ffmpeg";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

bool process_gone(const fs::path& pid_file) {
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(FileMedia, DecodesEveryContainerLikeTheFfmpegProgram) {
    for (const char* name : {"speech.wav", "speech.mp3", "speech.m4a", "speech.flac", "speech.ogg", "speech.webm",
                             "speech.mp4", "speech.mkv", "talk ü 日本.m4a"}) {
        SCOPED_TRACE(name);
        const fs::path file = test::media_file(name);
        const auto samples = load_audio_file(file, 16000);
        ASSERT_TRUE(samples.has_value());
        // Codec padding may add a frame or two at either end.
        EXPECT_NEAR(double(samples->size()), double(kSpeechSamples), 0.1 * 16000);
        const std::vector<float> reference = test::ffmpeg_decode(file);
        EXPECT_NEAR(double(samples->size()), double(reference.size()), 0.02 * 16000);
        EXPECT_LT(relative_error(reference, *samples), 0.02);
    }
}

TEST(FileMedia, TheCommandLineDecoderGivesTheSameSamples) {
    const fs::path file = test::media_file("speech.ogg");
    FfmpegProcessReader reader(file, 16000, {});
    std::vector<float> samples;
    while (reader.read(samples, 5000) > 0) {
    }
    EXPECT_LT(relative_error(*load_audio_file(file), samples), 0.01);
    EXPECT_NEAR(double(samples.size()), double(kSpeechSamples), 0.1 * 16000);
}

TEST(FileMedia, WhatNeitherDecoderReadsIsNull) {
    for (const fs::path& file : {test::media_file("video only.mp4"), test::media_file("garbage.mp3"),
                                 test::media_file("empty.wav"), test::media_dir() / "missing.wav", fs::path()}) {
        EXPECT_FALSE(load_audio_file(file).has_value()) << file;
    }
}

namespace {

// A 16-bit mono PCM WAV file of `samples` samples at `rate` Hz, written by hand
// (encoders refuse absurd rates).
fs::path wav_at_rate(const std::string& name, std::uint32_t rate, std::uint32_t samples) {
    const fs::path path = test::media_dir() / name;
    std::ofstream f(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f << "RIFF";
    u32(36 + samples * 2);
    f << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    f << "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i) u16(static_cast<std::uint16_t>((i % 50) * 300));
    return path;
}

}  // namespace

TEST(FileMedia, AbsurdSampleRatesAreRefusedBeforeTheyFloodMemory) {
    // At 1 Hz every sample becomes 16000: a few kilobytes would decode to
    // hundreds of megabytes, in one piece.
    struct Case {
        std::uint32_t rate;
        bool readable;
    };
    const Case cases[] = {{1, false}, {999, false}, {2000000, false}, {8000, true}, {48000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const fs::path file = wav_at_rate("rate-" + std::to_string(c.rate) + ".wav", c.rate, 6000);
        EXPECT_EQ(open_media(file, 16000) != nullptr, c.readable);
        EXPECT_EQ(load_audio_file(file, 16000).has_value(), c.readable);
    }
}

TEST(FileMedia, ATruncatedFileGivesTheAudioBeforeTheCut) {
    const auto samples = load_audio_file(test::media_file("truncated.mp3"));
    ASSERT_TRUE(samples.has_value());
    EXPECT_GT(samples->size(), kSpeechSamples * 3 / 10);
    EXPECT_LT(samples->size(), kSpeechSamples * 7 / 10);
}

TEST(FileMedia, NamesAndPlaylistsReachNothingButTheFileItself) {
    // A readable recording that each of the inputs below would pull in
    // if URLs, protocols or playlists were followed.
    const fs::path folder = test::media_dir() / "guarded";
    fs::create_directories(folder);
    fs::copy_file(test::media_file("speech.wav"), folder / "secret.wav", fs::copy_options::overwrite_existing);
    test::run_ffmpeg({"-i", (folder / "secret.wav").string(), "-c:a", "aac", (folder / "secret.ts").string()});
    const fs::path hls = folder / "list.m3u8";
    std::ofstream(hls) << "#EXTM3U\n#EXT-X-TARGETDURATION:11\n#EXTINF:11.0,\nsecret.ts\n#EXT-X-ENDLIST\n";
    const fs::path ffconcat = folder / "list.ffconcat";
    std::ofstream(ffconcat) << "ffconcat version 1.0\nfile secret.wav\n";
    const fs::path sdp = folder / "stream.sdp";
    std::ofstream(sdp) << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 5004 RTP/AVP 0\n";
    const fs::path inputs[] = {
        hls, ffconcat, sdp,
        "concat:" + (folder / "secret.wav").string() + "|" + (folder / "secret.wav").string(),
        "subfile,,start,0,end,0,,:" + (folder / "secret.wav").string(),
        "http://127.0.0.1:9/secret.wav",
        "pipe:0",
    };
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        OpenWatch watch(folder);
        EXPECT_FALSE(load_audio_file(input).has_value());
        // The command-line decoder on its own refuses it just the same.
        try {
            FfmpegProcessReader reader(input, 16000, {});
            std::vector<float> samples;
            EXPECT_THROW(reader.read(samples, 16000), MediaError);
            EXPECT_TRUE(samples.empty());
        } catch (const MediaError&) {
        }
        for (const auto& name : watch.opened()) EXPECT_TRUE(name != "secret.wav" && name != "secret.ts") << name;
    }
}

TEST(FileMedia, AStalledCommandLineDecoderIsKilled) {
    const fs::path pid_file = test::media_dir() / "stalled.pid";
    DecodeSettings settings;
    settings.ffmpeg_program = hanging_ffmpeg(pid_file);
    settings.stall_timeout = std::chrono::milliseconds(300);
    const auto begin = std::chrono::steady_clock::now();
    // The libraries refuse the garbage, so the command line is tried.
    EXPECT_FALSE(load_audio_file(test::media_file("garbage.mp3"), 16000, settings).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(process_gone(pid_file));
}

TEST(FileMedia, CancellingStopsTheCommandLineDecoderAtOnce) {
    const fs::path pid_file = test::media_dir() / "cancelled.pid";
    DecodeSettings settings;
    settings.ffmpeg_program = hanging_ffmpeg(pid_file);
    const auto begin = std::chrono::steady_clock::now();
    settings.cancelled = [&] { return std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(300); };
    EXPECT_THROW(open_media(test::media_file("garbage.mp3"), 16000, settings), DecodeCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(process_gone(pid_file));
}
