#include "file_transcribe/media_reader_kinds.hpp"

#include "file_transcribe/ffmpeg_process_reader.hpp"
#include "file_transcribe/libav_reader.hpp"

namespace loquanta::file_transcribe {

// FFmpeg's libraries, then the ffmpeg program for what they cannot open.
const std::vector<MediaReaderKind>& media_reader_kinds() {
    static const std::vector<MediaReaderKind> kinds = {{"FFmpeg", &open_with<LibavReader>},
                                                       {"ffmpeg", &open_with<FfmpegProcessReader>}};
    return kinds;
}

}  // namespace loquanta::file_transcribe
