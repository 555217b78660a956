#pragma once
// One recognised span of a media file.

#include <string>

namespace loquanta::file_transcribe {

struct FileSegment {
    double start = 0.0;  // seconds from the start of the file (0.0 when the recogniser gives none)
    double end = 0.0;
    std::string text;    // trimmed; may be empty
};

}  // namespace loquanta::file_transcribe
