#include "file_transcribe/libav_reader.hpp"

#include "core/logging.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <mutex>
#include <string>

namespace loquanta::file_transcribe {

namespace {

std::string av_error(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// FFmpeg's own messages would land on the terminal of the command-line tool;
// our errors say what went wrong instead.
void quiet_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The most samples one decoded frame may resample to (about four minutes at
// 16 kHz; real codecs' frames are a fraction of a second).
constexpr int kMaxFrameOutput = 1 << 22;

}  // namespace

struct LibavReader::State {
    std::string path;
    DecodeSettings settings;
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    bool draining = false;  // the demuxer is done; the decoder is being flushed
    bool finished = false;

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    bool cancelled() const {
        if (!settings.cancelled) return false;
        try {
            return settings.cancelled();
        } catch (...) {
            return false;
        }
    }

    static int interrupt(void* opaque) { return static_cast<State*>(opaque)->cancelled() ? 1 : 0; }

    [[noreturn]] void fail(const std::string& what, int code) const {
        if (cancelled()) throw DecodeCancelled();
        throw MediaError(what + ": " + av_error(code));
    }

    void convert(const AVFrame* f, std::vector<float>& out) {
        const int in_count = f ? f->nb_samples : 0;
        const int expected = swr_get_out_samples(swr, in_count);
        if (expected > kMaxFrameOutput)
            throw RefusedMedia("a decoded frame of " + std::to_string(in_count) + " samples is too long");
        const int capacity = expected + 32;
        if (capacity <= 0) return;
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(capacity));
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + old);
        const int got = swr_convert(swr, &dst, capacity,
                                    f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in_count);
        out.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got < 0) fail("resampling failed", got);
    }

    // Takes every frame the decoder has ready.
    void receive(std::vector<float>& out) {
        int rc;
        while ((rc = avcodec_receive_frame(decoder, frame)) >= 0) {
            convert(frame, out);
            av_frame_unref(frame);
        }
        if (rc != AVERROR_EOF && rc != AVERROR(EAGAIN)) {
            // A frame the decoder rejects is skipped, as the ffmpeg tool does.
            core::get_logger("parlino.file").debug("decoding error in %r: %s", path, av_error(rc));
        }
        if (rc == AVERROR_EOF || draining) {
            convert(nullptr, out);  // what the resampler still holds
            finished = true;
        }
    }

    // One packet in, its frames out.
    void step(std::vector<float>& out) {
        if (!draining) {
            const int rc = av_read_frame(format, packet);
            if (rc < 0) {
                if (cancelled()) throw DecodeCancelled();
                // End of file, or a truncated or damaged tail: keep what decoded.
                if (rc != AVERROR_EOF)
                    core::get_logger("parlino.file").debug("reading %r stopped: %s", path, av_error(rc));
                draining = true;
                avcodec_send_packet(decoder, nullptr);
            } else {
                if (packet->stream_index == stream) {
                    const int sent = avcodec_send_packet(decoder, packet);
                    if (sent < 0 && sent != AVERROR(EAGAIN))
                        core::get_logger("parlino.file").debug("bad packet in %r: %s", path, av_error(sent));
                }
                av_packet_unref(packet);
            }
        }
        receive(out);
    }
};

LibavReader::LibavReader(const std::filesystem::path& path, int sample_rate, const DecodeSettings& settings)
    : state_(std::make_unique<State>()) {
    quiet_ffmpeg_log();
    State& s = *state_;
    s.path = path.string();
    s.settings = settings;

    s.format = avformat_alloc_context();
    if (!s.format) throw MediaError("out of memory");
    s.format->interrupt_callback = {&State::interrupt, &s};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", ALLOWED_DEMUXERS().c_str(), 0);
    int rc = avformat_open_input(&s.format, file_url(path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) s.fail("cannot open the file", rc);  // avformat_open_input freed the context
    if ((rc = avformat_find_stream_info(s.format, nullptr)) < 0) s.fail("no stream information", rc);

    const AVCodec* codec = nullptr;
    s.stream = av_find_best_stream(s.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (s.stream < 0 || codec == nullptr) throw MediaError("the file has no audio stream");
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
        if (static_cast<int>(i) != s.stream) s.format->streams[i]->discard = AVDISCARD_ALL;

    s.decoder = avcodec_alloc_context3(codec);
    if (!s.decoder) throw MediaError("out of memory");
    if ((rc = avcodec_parameters_to_context(s.decoder, s.format->streams[s.stream]->codecpar)) < 0)
        s.fail("bad codec parameters", rc);
    if ((rc = avcodec_open2(s.decoder, codec, nullptr)) < 0) s.fail("cannot open the decoder", rc);

    if (s.decoder->sample_rate < MIN_INPUT_RATE || s.decoder->sample_rate > MAX_INPUT_RATE)
        throw RefusedMedia("unsupported sample rate of " + std::to_string(s.decoder->sample_rate) + " Hz");

    // Zeroed: av_channel_layout_copy first frees what the target holds, and
    // stack garbage there is freed as a custom channel map.
    AVChannelLayout in_layout{};
    if (s.decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, s.decoder->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&in_layout, &s.decoder->ch_layout);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    rc = swr_alloc_set_opts2(&s.swr, &mono, AV_SAMPLE_FMT_FLT, sample_rate, &in_layout, s.decoder->sample_fmt,
                             s.decoder->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    if (rc < 0 || (rc = swr_init(s.swr)) < 0) s.fail("cannot resample the audio", rc);

    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.packet || !s.frame) throw MediaError("out of memory");
}

LibavReader::~LibavReader() = default;

std::size_t LibavReader::read(std::vector<float>& out, std::size_t max_samples) {
    State& s = *state_;
    const std::size_t before = out.size();
    while (!s.finished && out.size() - before < max_samples) {
        if (s.cancelled()) throw DecodeCancelled();
        s.step(out);
    }
    return out.size() - before;
}

double LibavReader::duration() const {
    const std::int64_t d = state_->format->duration;
    return d > 0 ? static_cast<double>(d) / AV_TIME_BASE : 0.0;
}

}  // namespace loquanta::file_transcribe
