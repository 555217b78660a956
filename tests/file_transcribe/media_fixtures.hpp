#pragma once
// Media files made once per test process with the ffmpeg program from the
// project's speech recording (tests/data/jfk.wav, 11 s), in a temporary
// folder removed at exit.

#include <filesystem>
#include <string>
#include <vector>

namespace loquanta::test {

// The folder holding the generated files (made on first use).
const std::filesystem::path& media_dir();

// A file of the speech in a container: "speech.wav", "speech.mp3", "speech.m4a",
// "speech.flac", "speech.ogg", "speech.webm", "speech.mp4" and "speech.mkv" (with
// a video track), "video only.mp4" (no audio), "truncated.mp3", "garbage.mp3",
// "empty.wav", "talk ü 日本.m4a". Generated on first use; fails the test when
// ffmpeg cannot make it.
std::filesystem::path media_file(const std::string& name);

// Runs ffmpeg with these arguments (after "-y -loglevel error"); true on success.
bool run_ffmpeg(const std::vector<std::string>& args);

// The file decoded by the ffmpeg program to mono float32 at 16 kHz.
std::vector<float> ffmpeg_decode(const std::filesystem::path& file);

// Raw float32 little-endian samples.
std::vector<float> read_f32(const std::filesystem::path& file);

}  // namespace loquanta::test
