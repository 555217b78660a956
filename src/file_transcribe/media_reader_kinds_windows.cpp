#include "file_transcribe/media_reader_kinds.hpp"

#include "file_transcribe/media_foundation_reader.hpp"
#include "file_transcribe/wav_reader.hpp"

namespace loquanta::file_transcribe {

// WAV files read directly (every Windows has them, whatever codecs it
// holds), then Windows' own decoders for everything else.
const std::vector<MediaReaderKind>& media_reader_kinds() {
    static const std::vector<MediaReaderKind> kinds = {{"WAV", &open_with<WavReader>},
                                                       {"Media Foundation", &open_with<MediaFoundationReader>}};
    return kinds;
}

}  // namespace loquanta::file_transcribe
