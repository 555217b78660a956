/*
 * Reads RIFF/WAVE files with integer PCM or float samples and delivers mono at the requested rate.
 * The constructor walks the chunks, checks the format and leaves the stream at the first sample.
 * From there read moves forward, turning bytes into floats and pushing them through the resampler
 * until the frames run out and the resampler's tail has been fetched. The stream position and the
 * counters in State link one read to the next, so nothing else may move the stream.
 */
#include "file_transcribe/wav_reader.hpp"

#include "file_transcribe/mono_resampler.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

namespace loquanta::file_transcribe {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Caps the buffers of one step, however large max_samples is.
constexpr std::size_t kFramesPerRead = 16384;

// Built byte by byte, so neither alignment nor the host's byte order matters: 80 3E 00 00 gives
// 16000.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// One sample as a float in [-1, 1).
float sample_at(const unsigned char* p, bool is_float, int bytes) {
    // Copied with memcpy because p need not be aligned for a float or double; the stored value is
    // passed on unscaled.
    if (is_float) {
        if (bytes == 4) {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        double d;
        std::memcpy(&d, p, 8);
        return static_cast<float>(d);
    }
    switch (bytes) {
        case 1: return (static_cast<int>(p[0]) - 128) / 128.0f;  // 8-bit WAV is unsigned
        case 2: return static_cast<std::int16_t>(le16(p)) / 32768.0f;
        case 3: {
            // The three bytes fill the top of a 32-bit word above a zero byte, which puts their
            // sign bit in the word's sign bit: 00 00 80 becomes 0x80000000, or -1.0.
            const std::int32_t v = static_cast<std::int32_t>(le32(std::array<unsigned char, 4>{0, p[0], p[1], p[2]}.data()));
            return static_cast<float>(v / 2147483648.0);
        }
        default: return static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    }
}

}  // namespace

// A frame is one sample for each channel. frames_left counts down as read goes on, while
// total_frames keeps the starting value for duration. finished is set once the resampler has been
// drained.
struct WavReader::State {
    std::ifstream in;
    DecodeSettings settings;
    int channels = 0;
    int rate = 0;
    int bytes_per_sample = 0;
    bool is_float = false;
    std::uint64_t frames_left = 0;
    std::uint64_t total_frames = 0;
    int out_rate = 0;
    std::unique_ptr<MonoResampler> resampler;
    bool finished = false;
};

WavReader::WavReader(const std::filesystem::path& path, int sample_rate, const DecodeSettings& settings)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.settings = settings;
    s.out_rate = sample_rate;
    s.in.open(path, std::ios::binary);
    if (!s.in) throw MediaError("cannot open " + path.string());
    unsigned char header[12];
    if (!s.in.read(reinterpret_cast<char*>(header), 12) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        throw MediaError("not a WAV file");
    // A failure is kept in ec, and the data size in the header is then used as it stands.
    std::error_code ec;
    const std::uint64_t file_size = std::filesystem::file_size(path, ec);
    bool have_format = false;
    while (true) {
        unsigned char chunk[8];
        if (!s.in.read(reinterpret_cast<char*>(chunk), 8)) throw MediaError("WAV file without audio data");
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below end at byte 16, so a shorter chunk cannot hold them; the upper
            // limit bounds the allocation.
            if (size < 16 || size > 4096) throw MediaError("malformed WAV format chunk");
            // Chunks are padded to an even length: a size of 17 occupies 18 bytes.
            std::vector<unsigned char> fmt(size + (size & 1));
            if (!s.in.read(reinterpret_cast<char*>(fmt.data()), static_cast<std::streamsize>(fmt.size())))
                throw MediaError("malformed WAV format chunk");
            std::uint16_t tag = le16(fmt.data());
            s.channels = le16(fmt.data() + 2);
            s.rate = static_cast<int>(le32(fmt.data() + 4));
            const int bits = le16(fmt.data() + 14);
            if (tag == kFormatExtensible && size >= 40) tag = le16(fmt.data() + 24);  // the sub-format GUID's first field
            s.is_float = tag == kFormatFloat;
            // Rounded up to whole bytes: 12 bits take 2 and 20 bits take 3.
            s.bytes_per_sample = (bits + 7) / 8;
            const bool int_ok = tag == kFormatPcm && s.bytes_per_sample >= 1 && s.bytes_per_sample <= 4;
            const bool float_ok = s.is_float && (bits == 32 || bits == 64);
            if (!int_ok && !float_ok) throw MediaError("unsupported WAV encoding (format " + std::to_string(tag) + ")");
            if (s.channels < 1 || s.channels > 64) throw MediaError("unsupported WAV layout");
            if (s.rate < MIN_INPUT_RATE || s.rate > MAX_INPUT_RATE)
                throw RefusedMedia("unsupported sample rate of " + std::to_string(s.rate) + " Hz");
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) throw MediaError("WAV data before its format");
            const std::uint64_t frame_bytes = static_cast<std::uint64_t>(s.channels) * s.bytes_per_sample;
            const auto here = static_cast<std::uint64_t>(s.in.tellg());
            // A size that runs past the end (a recording cut short, or the
            // streaming placeholder 0xFFFFFFFF) means: up to the end.
            std::uint64_t bytes = size;
            // With samples starting at byte 44 of a 1044-byte file and a size of 0xFFFFFFFF, 1000
            // bytes remain, or 250 frames of 16-bit stereo.
            if (!ec && here + bytes > file_size) bytes = file_size > here ? file_size - here : 0;
            // An incomplete last frame is dropped. The format checks have made sure that
            // frame_bytes is not 0.
            s.total_frames = s.frames_left = bytes / frame_bytes;
            break;
        } else {
            s.in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
            if (!s.in) throw MediaError("WAV file without audio data");
        }
    }
    s.resampler = std::make_unique<MonoResampler>(s.channels, s.rate, sample_rate);
}

WavReader::~WavReader() = default;

std::size_t WavReader::read(std::vector<float>& out, std::size_t max_samples) {
    State& s = *state_;
    if (s.settings.cancelled && s.settings.cancelled()) throw DecodeCancelled();
    const std::size_t before = out.size();
    // Frames in for about max_samples out.
    const double ratio = static_cast<double>(s.rate) / s.out_rate;
    // From 48000 to 16000 Hz, 1600 samples ask for 4800 frames, while 16000 would need 48000 and
    // get 16384. The minimum of 1 keeps the loop moving when max_samples is tiny.
    const std::size_t want = std::clamp<std::size_t>(static_cast<std::size_t>(static_cast<double>(max_samples) * ratio),
                                                     1, kFramesPerRead);
    const std::size_t frame_bytes = static_cast<std::size_t>(s.channels) * s.bytes_per_sample;
    std::vector<unsigned char> raw;
    std::vector<float> frames;
    // The resampler may take a block and give nothing back yet. Returning then would report 0,
    // which means the end, so reading goes on until samples appear or the data is used up.
    while (out.size() == before && !s.finished) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(want, s.frames_left));
        raw.resize(count * frame_bytes);
        s.in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        const std::size_t got = static_cast<std::size_t>(s.in.gcount()) / frame_bytes;
        // Fewer frames than asked for means the file ended early, so the rest is written off.
        s.frames_left = got < count ? 0 : s.frames_left - got;
        frames.resize(got * static_cast<std::size_t>(s.channels));
        for (std::size_t i = 0; i < frames.size(); ++i)
            frames[i] = sample_at(raw.data() + i * s.bytes_per_sample, s.is_float, s.bytes_per_sample);
        s.resampler->push(frames.data(), got, out);
        // Reached on the first call too when the data chunk is empty. Draining here, in the call
        // that takes the last frames, keeps the tail from being lost.
        if (s.frames_left == 0) {
            s.resampler->finish(out);
            s.finished = true;
        }
    }
    return out.size() - before;
}

// Counted in input frames, so neither the output rate nor the reading position changes it: 96000
// frames at 48000 Hz are 2 seconds.
double WavReader::duration() const {
    return state_->rate > 0 ? static_cast<double>(state_->total_frames) / state_->rate : 0.0;
}

}  // namespace loquanta::file_transcribe
