#pragma once
// parlino-transcribe: media files to text, SRT or WebVTT from a terminal.
//
//   parlino-transcribe FILE... [--format text|srt|vtt] [--model NAME|PATH]
//                      [--language L] [--out DIR] [--threads N]
//
// Uses the configured model by default. Each input gets one output named as
// the window names it ("talk.mp4" in SRT gives "talk_transcript.srt"), in
// --out DIR or beside the input; one file without --out goes to standard
// output. A progress line is drawn on a terminal. Exit status: 0 when every
// file was transcribed, 1 when some file failed, 2 for a usage error.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace loquanta::file_transcribe {

inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_INTERRUPTED = 130;

struct CliStreams {
    std::ostream& out;
    std::ostream& err;
    bool err_is_terminal = false;         // draw the progress line
    std::function<bool()> interrupted;    // Ctrl+C seen
};

// `args` excludes the program name.
int run_transcribe_cli(const std::vector<std::string>& args, const CliStreams& streams);

// The process entry: real streams, Ctrl+C stops the run.
int transcribe_cli_main(int argc, char** argv);

}  // namespace loquanta::file_transcribe
