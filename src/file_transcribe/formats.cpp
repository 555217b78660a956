#include "file_transcribe/formats.hpp"

#include "util/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace loquanta::file_transcribe {

namespace {

struct FormatEntry {
    std::string_view key;
    Formatter formatter;
    std::string_view extension;
};

constexpr FormatEntry kFormats[] = {
    {"text", segments_to_text, ".txt"},
    {"srt", segments_to_srt, ".srt"},
    {"vtt", segments_to_vtt, ".vtt"},
};

const FormatEntry& entry_for(std::string_view fmt) {
    for (const auto& entry : kFormats)
        if (entry.key == fmt) return entry;
    return kFormats[0];
}

// The blocks of an SRT or WebVTT file: one per segment with text.
std::string timed_blocks(const std::vector<FileSegment>& segments, char sep, bool numbered) {
    std::string out;
    int number = 0;
    for (const auto& segment : segments) {
        const std::string text = util::strip(segment.text);
        if (text.empty()) continue;
        if (number > 0) out += '\n';
        ++number;
        if (numbered) out += std::to_string(number) + '\n';
        out += _fmt_ts(segment.start, sep) + " --> " + _fmt_ts(segment.end, sep) + '\n' + text + '\n';
    }
    return out;
}

}  // namespace

std::string _fmt_ts(double seconds, char sep) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    // nearbyint rounds ties to even in the default rounding mode.
    const double rounded = std::nearbyint(seconds * 1000.0);
    const auto total_ms = rounded >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(rounded);
    const std::int64_t ms = total_ms % 1000;
    const std::int64_t total_s = total_ms / 1000;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld%c%03lld", static_cast<long long>(total_s / 3600),
                  static_cast<long long>(total_s / 60 % 60), static_cast<long long>(total_s % 60), sep,
                  static_cast<long long>(ms));
    return buffer;
}

std::string segments_to_text(const std::vector<FileSegment>& segments) {
    std::string out;
    for (const auto& segment : segments) {
        const std::string text = util::strip(segment.text);
        if (text.empty()) continue;
        if (!out.empty()) out += '\n';
        out += text;
    }
    return out;
}

std::string segments_to_srt(const std::vector<FileSegment>& segments) { return timed_blocks(segments, ',', true); }

std::string segments_to_vtt(const std::vector<FileSegment>& segments) {
    const std::string cues = timed_blocks(segments, '.', false);
    return cues.empty() ? "WEBVTT\n" : "WEBVTT\n\n" + cues;
}

Formatter formatter_for(std::string_view fmt) { return entry_for(fmt).formatter; }

std::string format_segments(const std::vector<FileSegment>& segments, std::string_view fmt) {
    return formatter_for(fmt)(segments);
}

std::string extension_for(std::string_view fmt) { return std::string(entry_for(fmt).extension); }

const std::vector<std::string>& FORMAT_NAMES() {
    static const std::vector<std::string> names = {"text", "srt", "vtt"};
    return names;
}

}  // namespace loquanta::file_transcribe
