#pragma once
// Transcript output formats: plain text, SubRip (SRT) and WebVTT.

#include "file_transcribe/file_segment.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace loquanta::file_transcribe {

using Formatter = std::string (*)(const std::vector<FileSegment>&);

// "HH:MM:SS<sep>mmm": rounded to the nearest millisecond (ties to even);
// negative and NaN count as 0; hours grow past two digits when needed.
std::string _fmt_ts(double seconds, char sep = ',');

// Non-empty texts joined by line feeds, no final line feed.
std::string segments_to_text(const std::vector<FileSegment>& segments);
// Numbered blocks of the non-empty segments, separated by blank lines.
std::string segments_to_srt(const std::vector<FileSegment>& segments);
// "WEBVTT" then one cue per non-empty segment.
std::string segments_to_vtt(const std::vector<FileSegment>& segments);

// The formatter for "text", "srt" or "vtt"; any other key gives plain text.
Formatter formatter_for(std::string_view fmt);
std::string format_segments(const std::vector<FileSegment>& segments, std::string_view fmt);
// ".txt", ".srt" or ".vtt" (".txt" for an unknown key).
std::string extension_for(std::string_view fmt);

// The format keys, in the order they are offered.
const std::vector<std::string>& FORMAT_NAMES();

}  // namespace loquanta::file_transcribe
