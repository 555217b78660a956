#include "file_transcribe/audio_file.hpp"

#include "core/logging.hpp"
#include "file_transcribe/media_reader_kinds.hpp"

namespace loquanta::file_transcribe {

namespace {

// What the first read of a decoder should yield before we trust it: a second.
constexpr int kHeadSeconds = 1;

// Hands out the samples decoded while opening, then reads on.
class HeadReader : public MediaReader {
public:
    HeadReader(std::unique_ptr<MediaReader> inner, std::vector<float> head)
        : inner_(std::move(inner)), head_(std::move(head)) {}
    std::size_t read(std::vector<float>& out, std::size_t max_samples) override {
        if (head_pos_ < head_.size()) {
            const std::size_t n = std::min(max_samples, head_.size() - head_pos_);
            out.insert(out.end(), head_.begin() + static_cast<std::ptrdiff_t>(head_pos_),
                       head_.begin() + static_cast<std::ptrdiff_t>(head_pos_ + n));
            head_pos_ += n;
            if (head_pos_ == head_.size()) std::vector<float>().swap(head_);
            return n;
        }
        return inner_->read(out, max_samples);
    }
    double duration() const override { return inner_->duration(); }

private:
    std::unique_ptr<MediaReader> inner_;
    std::vector<float> head_;
    std::size_t head_pos_ = 0;
};

std::unique_ptr<MediaReader> try_open(const MediaReaderKind& kind, const std::filesystem::path& path, int sample_rate,
                                      const DecodeSettings& settings) {
    const char* how = kind.name;
    try {
        auto reader = kind.open(path, sample_rate, settings);
        std::vector<float> head;
        reader->read(head, static_cast<std::size_t>(sample_rate) * kHeadSeconds);
        if (head.empty()) {
            core::get_logger("parlino.file").debug("%s decoded no audio from %r", how, path.string());
            return nullptr;
        }
        return std::make_unique<HeadReader>(std::move(reader), std::move(head));
    } catch (const DecodeCancelled&) {
        throw;
    } catch (const RefusedMedia&) {
        throw;
    } catch (const std::exception& e) {
        core::get_logger("parlino.file").debug("%s could not decode %r: %s", how, path.string(), e.what());
        return nullptr;
    }
}

}  // namespace

const std::string& ALLOWED_DEMUXERS() {
    // Audio and audio/video containers and elementary audio streams. Left out
    // on purpose: playlists and manifests (hls, dash, concat, imf), image
    // sequences (image2), session descriptions (sdp, rtp, rtsp), capture
    // devices and scripted sources.
    static const std::string list =
        "aac,ac3,aiff,amr,amrnb,amrwb,ape,asf,au,avi,caf,dsf,dts,dtshd,dv,eac3,flac,flv,gsm,ircam,loas,"
        "matroska,mlp,mov,mp3,mpc,mpc8,mpeg,mpegts,mxf,nut,ogg,oma,qcp,rm,shn,sox,tak,truehd,tta,voc,w64,wav,"
        "wtv,wv,xwma";
    return list;
}

std::string file_url(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return "file:" + (ec ? path : absolute).string();
}

std::unique_ptr<MediaReader> open_media(const std::filesystem::path& path, int sample_rate,
                                        const DecodeSettings& settings) {
    if (path.empty() || sample_rate <= 0) return nullptr;
    try {
        for (const MediaReaderKind& kind : media_reader_kinds())
            if (auto reader = try_open(kind, path, sample_rate, settings)) return reader;
    } catch (const RefusedMedia& e) {
        // The other decoders would produce the same flood of samples.
        core::get_logger("parlino.file").warning("refusing %r: %s", path.string(), e.what());
    }
    return nullptr;
}

std::optional<std::vector<float>> load_audio_file(const std::filesystem::path& path, int sample_rate,
                                                  const DecodeSettings& settings) {
    try {
        auto reader = open_media(path, sample_rate, settings);
        if (!reader) return std::nullopt;
        std::vector<float> samples;
        while (reader->read(samples, static_cast<std::size_t>(sample_rate) * 60) > 0) {
        }
        if (samples.empty()) return std::nullopt;
        return samples;
    } catch (const std::exception& e) {
        core::get_logger("parlino.file").debug("decoding %r failed: %s", path.string(), e.what());
        return std::nullopt;
    }
}

}  // namespace loquanta::file_transcribe
