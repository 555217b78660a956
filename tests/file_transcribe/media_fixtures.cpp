#include "media_fixtures.hpp"

#include "util/files.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace loquanta::test {

namespace fs = std::filesystem;

namespace {

fs::path speech_source() {
    const char* root = std::getenv("LOQUANTA_SOURCE_DIR");
    return fs::path(root ? root : LOQUANTA_SOURCE_DIR_FALLBACK) / "tests" / "data" / "jfk.wav";
}

struct Folder {
    fs::path path;
    Folder() {
        char pattern[] = "/tmp/loquanta-media-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// How each file is made: ffmpeg arguments between the input and the output.
const std::map<std::string, std::vector<std::string>>& recipes() {
    static const std::map<std::string, std::vector<std::string>> r = {
        {"speech.wav", {"-i", "{speech}", "-ac", "2", "-ar", "44100"}},
        {"speech.mp3", {"-i", "{speech}", "-c:a", "libmp3lame", "-b:a", "64k"}},
        {"speech.m4a", {"-i", "{speech}", "-c:a", "aac", "-b:a", "64k"}},
        {"speech.flac", {"-i", "{speech}", "-ar", "22050"}},
        {"speech.ogg", {"-i", "{speech}", "-c:a", "libvorbis"}},
        {"speech.webm", {"-i", "{speech}", "-c:a", "libopus"}},
        {"speech.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-i", "{speech}", "-shortest", "-c:v",
                        "mpeg4", "-c:a", "aac", "-ac", "2", "-ar", "48000"}},
        {"speech.mkv", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-i", "{speech}", "-shortest", "-c:v",
                        "mpeg4", "-c:a", "libvorbis"}},
        {"video only.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-t", "3", "-c:v", "mpeg4"}},
        {"talk ü 日本.m4a", {"-i", "{speech}", "-c:a", "aac"}},
    };
    return r;
}

std::recursive_mutex g_mutex;

}  // namespace

const fs::path& media_dir() {
    static Folder folder;
    return folder.path;
}

bool run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    util::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    const util::ProcessResult r = util::run_process(argv, options);
    if (!r.ok()) ADD_FAILURE() << "ffmpeg failed: " << r.error << r.err;
    return r.ok();
}

fs::path media_file(const std::string& name) {
    std::lock_guard lock(g_mutex);
    const fs::path target = media_dir() / name;
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    if (name == "empty.wav") {
        std::ofstream(target).close();
    } else if (name == "garbage.mp3") {
        std::ofstream out(target, std::ios::binary);
        for (int i = 0; i < 20000; ++i) out.put(static_cast<char>((i * 7919 + 13) % 251));
    } else if (name == "truncated.mp3") {
        // The first half of the MP3: its frames up to the cut still decode.
        const auto data = util::read_file(media_file("speech.mp3")).data.value_or("");
        std::ofstream(target, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size() / 2));
    } else {
        std::vector<std::string> args;
        for (const auto& a : recipes().at(name)) args.push_back(a == "{speech}" ? speech_source().string() : a);
        args.push_back(target.string());
        run_ffmpeg(args);
    }
    return target;
}

std::vector<float> read_f32(const fs::path& file) {
    const std::string data = util::read_file(file, 1u << 30).data.value_or("");
    std::vector<float> samples(data.size() / 4);
    std::memcpy(samples.data(), data.data(), samples.size() * 4);
    return samples;
}

std::vector<float> ffmpeg_decode(const fs::path& file) {
    const fs::path raw = media_dir() / (file.filename().string() + ".f32");
    run_ffmpeg({"-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", "16000", raw.string()});
    return read_f32(raw);
}

}  // namespace loquanta::test
