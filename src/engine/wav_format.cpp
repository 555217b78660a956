/*
 * Converts between 16-bit samples and WAV bytes held in memory. Writing produces one fixed 44-byte
 * header followed by mono samples; reading walks the chunks, skips unknown ones and averages
 * several channels into one. The byte helpers spell out little-endian order, so the result does
 * not depend on the machine.
 */
#include "engine/wav_format.hpp"

#include <algorithm>

namespace loquanta::engine {

namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xff));
}

// The get helpers and tag_is do not check bounds; decode_wav makes sure the bytes exist before
// calling them.
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
    return std::equal(tag, tag + 4, b.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples, int sample_rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_bytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // This size leaves out the first 8 bytes of the file: 44 - 8 = 36, so 100 samples give 236 in
    // a file of 244 bytes.
    put_u32(out, 36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, static_cast<std::uint32_t>(sample_rate));
    put_u32(out, static_cast<std::uint32_t>(sample_rate) * 2);  // bytes per second
    put_u16(out, 2);                                             // bytes per frame
    put_u16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_u32(out, data_bytes);
    // The cast keeps the bit pattern: -2 becomes 0xFFFE and is written as FE FF.
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

// Returns none for anything but 16-bit PCM. An empty data chunk still succeeds, with no samples.
std::optional<DecodedWav> decode_wav(std::span<const std::uint8_t> wav) {
    if (wav.size() < 12 || !tag_is(wav, 0, "RIFF") || !tag_is(wav, 8, "WAVE")) return std::nullopt;
    int channels = 0;
    DecodedWav out;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const std::uint32_t size = get_u32(wav, at + 4);
        const std::size_t body = at + 8;
        // The loop condition guarantees body <= wav.size(), so the subtraction cannot wrap,
        // whereas body + size could where std::size_t has 32 bits.
        if (size > wav.size() - body) return std::nullopt;  // truncated chunk
        if (tag_is(wav, at, "fmt ")) {
            if (size < 16) return std::nullopt;
            const std::uint16_t format = get_u16(wav, body);
            channels = get_u16(wav, body + 2);
            out.sample_rate = static_cast<int>(get_u32(wav, body + 4));
            const std::uint16_t bits = get_u16(wav, body + 14);
            // A stored rate too large for int turns negative in the cast and is refused by the <=
            // 0 test.
            if (format != 1 || bits != 16 || channels < 1 || out.sample_rate <= 0 || out.sample_rate > 384000)
                return std::nullopt;
        } else if (tag_is(wav, at, "data")) {
            if (channels == 0) return std::nullopt;  // no format before the data
            // Whole frames count: 10 bytes of stereo give 10 / 4 = 2 frames, and the last 2 bytes
            // are ignored.
            const std::size_t frames = size / (2u * static_cast<std::size_t>(channels));
            out.samples.reserve(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                // An int is wide enough: 65535 channels at -32768 add up to -2147450880. Division
                // rounds toward zero, so 100 and -51 give 24.
                int sum = 0;
                for (int c = 0; c < channels; ++c) {
                    sum += static_cast<std::int16_t>(get_u16(wav, body + (f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * 2));
                }
                out.samples.push_back(static_cast<std::int16_t>(sum / channels));
            }
            return out;
        }
        // A chunk of 5 bytes advances by 6. If the padding byte is absent at the end of the input,
        // the loop condition stops the walk.
        at = body + size + (size & 1u);  // chunks are padded to even sizes
    }
    return std::nullopt;
}

}  // namespace loquanta::engine
