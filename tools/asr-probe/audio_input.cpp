/*
 * Turns an audio file into one vector of mono float samples, either by copying raw floats or by
 * running FFmpeg's demuxer, decoder and resampler in a chain. On the FFmpeg path packets of the
 * chosen stream go to the decoder, each decoded frame goes straight through the resampler, and the
 * result is appended to the output. At the end the decoder and then the resampler are emptied, in
 * that order. FFmpeg objects are held by unique_ptr, so an AudioError thrown midway still releases
 * them.
 */
#include "audio_input.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace loquanta::tools {

namespace {

std::string av_error(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

std::vector<float> read_raw_f32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AudioError("cannot open " + path.string());
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A sample takes 4 bytes, so 64000 bytes are 16000 samples. A failed tellg gives -1, whose
    // remainder is not zero, so that is refused here too. An empty file passes and gives an empty
    // vector.
    if (size % 4 != 0) throw AudioError(path.string() + ": size " + std::to_string(size) + " is not a multiple of 4");
    in.seekg(0);
    std::vector<float> samples(static_cast<std::size_t>(size / 4));
    in.read(reinterpret_cast<char*>(samples.data()), size);
    if (!in) throw AudioError("cannot read " + path.string());
    return samples;  // little-endian hosts only, like the files
}

// FFmpeg's release functions take the address of a pointer and clear it. Here they clear only the
// deleter's own copy, which is enough because unique_ptr drops its pointer itself.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

std::vector<float> read_audio(const std::filesystem::path& path, int sampling_rate) {
    // The comparison is exact, so ".F32" goes to FFmpeg.
    if (path.extension() == ".f32") return read_raw_f32(path);

    AVFormatContext* raw_format = nullptr;
    int rc = avformat_open_input(&raw_format, path.c_str(), nullptr, nullptr);
    if (rc < 0) throw AudioError("cannot open " + path.string() + ": " + av_error(rc));
    // Ownership starts only after a successful open, since avformat_open_input frees the context
    // itself when it fails.
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw_format);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0) {
        throw AudioError(path.string() + ": no stream information: " + av_error(rc));
    }
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || codec == nullptr) throw AudioError(path.string() + ": no audio stream");
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw AudioError("out of memory");
    // The decoder gets its sample rate, layout and setup data from the container, so this has to
    // come before avcodec_open2.
    avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar);
    if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
        throw AudioError(path.string() + ": cannot open the decoder: " + av_error(rc));
    }

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw_swr = nullptr;
    // Needs the opened decoder, whose layout, format and rate describe the resampler's input. The
    // output is packed mono float, so a single destination pointer is enough.
    rc = swr_alloc_set_opts2(&raw_swr, &mono, AV_SAMPLE_FMT_FLT, sampling_rate, &decoder->ch_layout,
                             decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
    // Wrapped before the check, so that a failing swr_init does not leak the context.
    std::unique_ptr<SwrContext, SwrFreer> swr(raw_swr);
    if (rc < 0 || (rc = swr_init(swr.get())) < 0) throw AudioError(path.string() + ": cannot resample: " + av_error(rc));

    std::vector<float> out;
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    // Appends one frame to out, resampled; a null frame asks for the samples the resampler still
    // holds.
    auto convert = [&](const AVFrame* f) {
        const int in_count = f ? f->nb_samples : 0;
        // An upper bound that includes samples held back from earlier frames. The vector grows by
        // this much and is cut to the real count below: 1024 samples at 44100 Hz make only about
        // 372 at 16000 Hz.
        const int capacity = swr_get_out_samples(swr.get(), in_count) + 32;
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(capacity));
        // Taken after the resize, which may have moved the storage.
        auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + old);
        const int got = swr_convert(swr.get(), &dst, capacity, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr,
                                    in_count);
        if (got < 0) throw AudioError(path.string() + ": resampling failed: " + av_error(got));
        out.resize(old + static_cast<std::size_t>(got));
    };
    // Takes out all the frames the decoder has ready. EAGAIN means it wants another packet and EOF
    // that it is empty; both are normal ends. It overwrites the shared rc, which the read loop
    // sets afresh on each pass.
    auto drain = [&]() {
        while ((rc = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
            convert(frame.get());
            av_frame_unref(frame.get());
        }
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) throw AudioError(path.string() + ": decoding failed: " + av_error(rc));
    };
    while ((rc = av_read_frame(format.get(), packet.get())) >= 0) {
        if (packet->stream_index == stream) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            // Released before the check, so the packet is empty again whether this throws or goes
            // on to the next read.
            av_packet_unref(packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) throw AudioError(path.string() + ": decoding failed: " + av_error(sent));
            drain();
        } else {
            av_packet_unref(packet.get());
        }
    }
    // A null packet tells the decoder that the input is over, and it then hands out the frames it
    // held back. These still pass through convert, so the resampler can only be flushed
    // afterwards.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    convert(nullptr);  // flush the resampler
    return out;
}

}  // namespace loquanta::tools
