// The log-mel front end against the reference filter banks (mel_filters.npz)
// and against a straightforward double-precision computation (direct DFT).

#include "asr/mel.hpp"
#include "asr/primitives.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

// --- a minimal .npz reader: zip central directory, raw deflate, .npy float32 ---

std::uint32_t le32(const std::string& b, std::size_t at) {
    // The copy works at unaligned offsets and takes the host's byte order, so the reader relies on
    // a little-endian machine. The caller must keep at + 4 within the buffer.
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// The values are flat in file order. The users below index a filter bank as row * 201 + bin, which
// needs row-major storage.
struct NpyArray {
    std::vector<std::size_t> shape;
    std::vector<float> values;
};

// Finds the end record, walks the central directory and unpacks each entry in memory. The result
// is keyed by array name, and it is empty when the file cannot be opened or has no end record.
std::map<std::string, NpyArray> read_npz(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg the file size. A failed open gives -1, which the max turns
    // into an empty buffer.
    std::string zip(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    in.read(zip.data(), static_cast<std::streamsize>(zip.size()));
    std::map<std::string, NpyArray> out;
    // The end record sits at the tail of the archive, so the search runs backwards. It holds the
    // entry count at offset 10 and the start of the central directory at offset 16.
    const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) return out;
    const std::uint16_t entries = le16(zip, eocd + 10);
    std::size_t at = le32(zip, eocd + 16);
    for (int e = 0; e < entries; ++e) {
        const std::uint16_t method = le16(zip, at + 10);
        const std::uint32_t csize = le32(zip, at + 20);
        const std::uint32_t usize = le32(zip, at + 24);
        const std::uint16_t name_len = le16(zip, at + 28);
        const std::uint16_t extra_len = le16(zip, at + 30);
        const std::uint16_t comment_len = le16(zip, at + 32);
        const std::uint32_t local = le32(zip, at + 42);
        const std::string name = zip.substr(at + 46, name_len);
        // An entry is 46 fixed bytes followed by name, extra field and comment. The cursor moves
        // on here because the rest of the loop works from the local header offset.
        at += 46 + name_len + extra_len + comment_len;
        // The local header repeats the name and has an extra field whose length may differ from
        // the central one, so both lengths are read again after its 30 fixed bytes.
        const std::size_t data = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        std::string npy(usize, '\0');
        if (method == 0) {
            npy = zip.substr(data, usize);
        } else {
            // Negative window bits select raw deflate, since zip entries carry no zlib header. The
            // output buffer already has the full unpacked size, so a single call with Z_FINISH can
            // do the whole entry.
            z_stream z{};
            inflateInit2(&z, -MAX_WBITS);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            z.avail_in = csize;
            z.next_out = reinterpret_cast<Bytef*>(npy.data());
            z.avail_out = usize;
            inflate(&z, Z_FINISH);
            inflateEnd(&z);
        }
        // This is the version 1 layout of .npy: a 16-bit header length at offset 8, the header
        // text from offset 10, then the data.
        const std::uint16_t header_len = le16(npy, 8);
        const std::string header = npy.substr(10, header_len);
        NpyArray array;
        // The shape is cut out of the header text between its parentheses, so "(80, 201)" yields
        // the items "80" and " 201"; stoul skips the leading space.
        const std::size_t open = header.find('(', header.find("'shape'"));
        const std::size_t close = header.find(')', open);
        std::string dims = header.substr(open + 1, close - open - 1);
        std::size_t pos = 0;
        while (pos < dims.size()) {
            const std::size_t comma = dims.find(',', pos);
            const std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            // A one-dimensional shape such as "(5,)" can leave an empty item after its comma, and
            // the digit test drops it.
            if (item.find_first_of("0123456789") != std::string::npos) array.shape.push_back(std::stoul(item));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        // Starting from 1 gives a shape without dimensions one element.
        std::size_t count = 1;
        for (std::size_t d : array.shape) count *= d;
        array.values.resize(count);
        // The bytes are taken as float32 without a look at the header's type field, so the archive
        // must store that type.
        std::memcpy(array.values.data(), npy.data() + 10 + header_len, count * sizeof(float));
        const std::string key = name.substr(0, name.size() - 4);  // drop ".npy"
        out[key] = std::move(array);
    }
    return out;
}

const std::map<std::string, NpyArray>& reference_filters() {
    // The archive is read once, on first use, and the tests share the result. If it could not be
    // read the map is empty, and the callers' at() throws.
    static const auto filters = read_npz((test::test_data_dir() / "mel_filters.npz").string());
    return filters;
}

// --- the straightforward computation ---

std::vector<double> naive_log_mel(const std::vector<float>& samples, const NpyArray& filters, int* frames_out) {
    // A 400-point transform of real input has 400 / 2 + 1 = 201 distinct bins, which must equal
    // the column count of the filter bank.
    const int n_fft = 400, hop = 160, bins = 201;
    const int n_mels = static_cast<int>(filters.shape[0]);
    std::vector<double> x(samples.begin(), samples.end());
    // One hop of zeros goes after the samples, so even empty input has 160 values to work on.
    x.resize(samples.size() + 160, 0.0);
    const auto len = static_cast<long>(x.size());
    // Mirrors an index at both ends without repeating the edge sample: -1 becomes 1 and len
    // becomes len - 2. Short input can need several turns, hence the loop. With one sample len is
    // 161, and index -200 goes to 200 and then to 320 - 200 = 120.
    auto reflect = [&](long i) {
        while (i < 0 || i >= len) {
            if (i < 0) i = -i;
            if (i >= len) i = 2 * (len - 1) - i;
        }
        return i;
    };
    // Centred frames need half a window of padding on each side, which cancels the n_fft
    // subtracted for the window itself. For 16000 samples this gives 1 + 16160 / 160 = 102 frames,
    // of which 101 are kept.
    const long total_frames = 1 + (len + n_fft - n_fft) / hop;
    const int frames = static_cast<int>(total_frames - 1);  // the last frame is dropped
    std::vector<double> mel(static_cast<std::size_t>(n_mels) * frames);
    std::vector<double> power(bins);
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < n_fft; ++n) {
                // Dividing by n_fft and not by n_fft - 1 makes this the periodic Hann window.
                const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / n_fft);
                // Frame f is centred on sample f * hop, so the first frame reaches back to index
                // -200 and relies on the reflection.
                const double v = x[static_cast<std::size_t>(reflect(static_cast<long>(f) * hop + n - n_fft / 2))] * w;
                re += v * std::cos(2 * M_PI * k * n / n_fft);
                im -= v * std::sin(2 * M_PI * k * n / n_fft);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < n_mels; ++m) {
            double acc = 0;
            for (int k = 0; k < bins; ++k) acc += filters.values[static_cast<std::size_t>(m) * bins + k] * power[k];
            // The floor keeps the logarithm finite for silence: an empty band gives -10.
            mel[static_cast<std::size_t>(m) * frames + f] = std::log10(std::max(acc, 1e-10));
        }
    }
    // The maximum spans all bands and frames, so scaling has to wait until the whole matrix is
    // filled.
    double mx = -1e300;
    for (double v : mel) mx = std::max(mx, v);
    // Values more than 8 below the maximum are raised to that floor, then shifted and scaled. With
    // a maximum of 0 the result runs from -1 to 1.
    for (double& v : mel) v = (std::max(v, mx - 8.0) + 4.0) / 4.0;
    *frames_out = frames;
    return mel;
}

// A fixed seed makes the signal repeatable within a build; amplitude is the standard deviation,
// not a peak.
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, amplitude);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

TEST(MelFilters, MatchTheReferenceBanks) {
    for (int n_mels : {80, 128}) {
        SCOPED_TRACE(n_mels);
        const NpyArray& ref = reference_filters().at("mel_" + std::to_string(n_mels));
        // The shape is checked first because the comparison below runs over flat arrays, where a
        // transposed bank would have the same size.
        ASSERT_EQ(ref.shape, (std::vector<std::size_t>{static_cast<std::size_t>(n_mels), 201}));
        const std::vector<float> ours = mel_filter_bank(n_mels, 16000, 400);
        ASSERT_EQ(ours.size(), ref.values.size());
        float worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - ref.values[i]));
        EXPECT_LT(worst, 1e-7f);
    }
}

TEST(MelFrontEnd, FrameCountsFollowTheEndPadding) {
    const MelFrontEnd front;
    // The expected count is (samples + 160) / 160 rounded down: 159 samples give 319 / 160 = 1,
    // while 160 give 2.
    const std::vector<std::pair<std::size_t, int>> cases = {{0, 1}, {1, 1}, {159, 1}, {160, 2}, {16000, 101}, {16001, 101}};
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(front.frames_for(samples), frames) << samples;
        EXPECT_EQ(front.compute(std::vector<float>(samples, 0.25f)).frames, frames) << samples;
    }
}

TEST(MelFrontEnd, ValuesMatchAStraightforwardComputation) {
    struct Case {
        std::size_t samples;
        int n_mels;
    };
    // Lengths around the reflection edge cases; 128 mels as the large-v3 family uses.
    for (const Case& c : {Case{1, 80}, Case{200, 80}, Case{1601, 80}, Case{16037, 80}, Case{4000, 128}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> samples = noise(c.samples, static_cast<unsigned>(c.samples), 0.1f);
        MelSettings settings;
        settings.n_mels = c.n_mels;
        const LogMel ours = MelFrontEnd(settings).compute(samples);
        int frames = 0;
        const std::vector<double> ref =
            naive_log_mel(samples, reference_filters().at("mel_" + std::to_string(c.n_mels)), &frames);
        // Both matrices are stored band by band with the frame count as stride, so the counts must
        // agree before elements are compared by flat index.
        ASSERT_EQ(ours.frames, frames);
        ASSERT_EQ(ours.n_mels, c.n_mels);
        double worst = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(ours.values[i] - ref[i]));
        // The limit applies after the division by 4, so it allows a difference of 8e-4 in log10
        // units.
        EXPECT_LT(worst, 2e-4);
    }
}

TEST(MelFrontEnd, ClampUsesTheGlobalMaximumOfTheWholeInput) {
    // A quiet first half and a loud second half: the quiet frames are clamped
    // relative to the loud part, so they differ from the quiet part featurised alone.
    std::vector<float> audio = noise(48000, 3, 1e-4f);
    const std::vector<float> loud = noise(48000, 4, 0.5f);
    audio.insert(audio.end(), loud.begin(), loud.end());
    const MelFrontEnd front;
    const LogMel whole = front.compute(audio);
    const LogMel quiet = front.compute(std::span<const float>(audio.data(), 48000));
    float whole_max = -1e30f, quiet_min_whole = 1e30f, quiet_alone_min = 1e30f;
    for (float v : whole.values) whole_max = std::max(whole_max, v);
    for (int m = 0; m < whole.n_mels; ++m) {
        // The range stays clear of the edges. Frame 249 is centred on sample 39840 and ends near
        // 40040, well before the loud part starts at 48000.
        for (int f = 5; f < 250; ++f) {
            quiet_min_whole = std::min(quiet_min_whole, whole.at(m, f));
            quiet_alone_min = std::min(quiet_alone_min, quiet.at(m, f));
        }
    }
    // Floor = (max - 8 + 4) / 4 in the scaled domain: exactly 2 below the maximum.
    EXPECT_NEAR(quiet_min_whole, whole_max - 2.0f, 1e-5f);
    // Alone, the quiet half has a lower maximum and therefore a lower floor, so its smallest
    // values fall further.
    EXPECT_LT(quiet_alone_min, quiet_min_whole - 0.1f);
}

TEST(MelFrontEnd, NonFiniteSamplesCountAsSilence) {
    std::vector<float> audio = noise(8000, 6, 0.1f);
    std::vector<float> broken = audio;
    broken[100] = std::numeric_limits<float>::quiet_NaN();
    broken[4000] = std::numeric_limits<float>::infinity();
    audio[100] = 0.0f;
    audio[4000] = 0.0f;
    const MelFrontEnd front;
    // The comparison is exact, and since NaN never equals itself, a NaN that reached the features
    // would fail it too.
    EXPECT_EQ(front.compute(broken).values, front.compute(audio).values);
}

TEST(MelFrontEnd, WindowsArePaddedWithZeroFeatures) {
    const LogMel features = MelFrontEnd().compute(noise(3200, 5, 0.1f));  // 21 frames
    // Takes 15 frames from frame 4 into a window 30 frames wide. The output is stored band by
    // band, so band m starts at m * 30.
    const std::vector<float> window = MelFrontEnd::window(features, 4, 15, 30);
    ASSERT_EQ(window.size(), 80u * 30u);
    for (int m = 0; m < 80; m += 13) {
        for (int f = 0; f < 15; ++f) EXPECT_EQ(window[m * 30 + f], features.at(m, 4 + f));
        for (int f = 15; f < 30; ++f) EXPECT_EQ(window[m * 30 + f], 0.0f);
    }
    // Frames 10 to 24 are asked for but only 21 exist. A range past the end is an error and is not
    // padded.
    EXPECT_THROW(MelFrontEnd::window(features, 10, 15, 30), std::out_of_range);
}

}  // namespace
}  // namespace loquanta::asr
