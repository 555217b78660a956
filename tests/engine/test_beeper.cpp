// The feedback tones: their synthesis checked against values worked out here
// by hand, the Beeper against an output that records what it is handed, and
// the PortAudio output against the rig's sound server, whose null sink is
// recorded through its monitor.

#include "engine_fakes.hpp"

#include "engine/beeper.hpp"
#include "engine/default_parts.hpp"
#include "engine/portaudio_input.hpp"
#include "engine/portaudio_output.hpp"
#include "engine/tone_synthesis.hpp"
#include "engine/wav_format.hpp"
#include "support/rig.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <numbers>
#include <stdexcept>

using namespace loquanta;
using namespace loquanta::engine;
using namespace loquanta::test;

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// The 16-bit value of `x` after scaling, truncated toward zero.
int pcm(double x) { return static_cast<int>(std::clamp(x, -1.0, 1.0) * 32767.0); }

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);  // the test machine is little-endian, like the file format
    return v;
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// --- synthesis ----------------------------------------------------------------------

TEST(ToneSynthesis, ToneTableAndSampleCounts) {
    struct Row {
        const char* name;
        std::vector<std::size_t> samples;  // 44100 x duration, truncated
        int fallback_hz;
    };
    const std::vector<Row> rows = {
        {"start", {2646, 3307}, 880},  // 0.06 s, 0.075 s (3307.5)
        {"stop", {2646, 3748}, 660},   // 0.085 s (3748.5)
        {"done", {8820}, 1175},
        {"error", {4410, 5733}, 300},
        {"filtered", {3969}, 520},
    };
    ASSERT_EQ(feedback_tones().size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE(rows[r].name);
        const Tone* tone = find_tone(rows[r].name);
        ASSERT_NE(tone, nullptr);
        EXPECT_EQ(feedback_tones()[r].name, rows[r].name);
        EXPECT_EQ(tone->fallback_hz, rows[r].fallback_hz);
        ASSERT_EQ(tone->notes.size(), rows[r].samples.size());
        std::size_t total = 0;
        for (std::size_t i = 0; i < tone->notes.size(); ++i) {
            EXPECT_EQ(note_samples(tone->notes[i]), rows[r].samples[i]);
            total += rows[r].samples[i];
        }
        const auto samples = synthesise(tone->notes);
        EXPECT_EQ(samples.size(), total);
        // Every note starts and ends in silence: no click between notes.
        std::size_t at = 0;
        for (std::size_t n : rows[r].samples) {
            EXPECT_EQ(samples[at], 0);
            EXPECT_EQ(samples[at + n - 1], 0);
            at += n;
        }
    }
    EXPECT_EQ(find_tone("beep"), nullptr);
}

TEST(ToneSynthesis, EnvelopePointsOfSingleNotes) {
    // Sample i of a note of one frequency f at volume v with envelope e.
    auto expected = [](double f, double v, std::size_t i, double e) {
        return pcm(std::sin(TWO_PI * f * static_cast<double>(i) / 44100.0) * e * v);
    };
    struct Point {
        std::size_t index;
        double envelope;
    };
    struct Row {
        const char* what;
        Note note;
        std::vector<Point> points;
    };
    // "done"-like note of 0.2 s: n 8820, attack 264, decay 4410 from 4410.
    // 0.06 s: n 2646, attack 264, decay 2382 from 264 (no flat part).
    // 0.0001 s: n 4 (the floor), attack 2, decay 2: envelope 0 1 1 0.
    const std::vector<Row> rows = {
        {"long", {{1000.0}, 0.2, 0.5},
         {{0, 0.0}, {1, 1.0 / 263}, {131, 131.0 / 263}, {263, 1.0}, {264, 1.0}, {3000, 1.0},
          {4409, 1.0}, {4410, 1.0}, {4411, 1.0 - 1.0 / 4409}, {6615, 1.0 - 2205.0 / 4409}, {8819, 0.0}}},
        {"short", {{587.33}, 0.06, 0.22},
         {{0, 0.0}, {200, 200.0 / 263}, {263, 1.0}, {264, 1.0}, {265, 1.0 - 1.0 / 2381}, {2645, 0.0}}},
        {"tiny", {{5000.0}, 0.0001, 0.9}, {{0, 0.0}, {1, 1.0}, {2, 1.0}, {3, 0.0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto samples = synthesise({row.note});
        for (const Point& p : row.points) {
            SCOPED_TRACE(p.index);
            ASSERT_LT(p.index, samples.size());
            // One step of tolerance for rounding at a truncation boundary.
            EXPECT_NEAR(samples[p.index], expected(row.note.frequencies[0], row.note.volume, p.index, p.envelope), 1);
        }
    }
}

TEST(ToneSynthesis, ChordIsTheMeanOfItsSines) {
    const Tone* done = find_tone("done");
    const auto samples = synthesise(done->notes);
    for (std::size_t i : {300u, 1234u, 4000u}) {  // inside the flat part of the envelope
        const double t = static_cast<double>(i) / 44100.0;
        const double mean = (std::sin(TWO_PI * 784.0 * t) + std::sin(TWO_PI * 1046.5 * t)) / 2.0;
        EXPECT_NEAR(samples[i], pcm(mean * 0.26), 1) << i;
    }
}

TEST(ToneSynthesis, LoudNotesClipInsteadOfWrapping) {
    const auto samples = synthesise({Note{{441.0}, 0.05, 3.0}});
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_EQ(*hi, 32767);
    EXPECT_EQ(*lo, -32767);
    // 441 Hz has exactly 100 samples per period: at the peak of the wave
    // (sample 25 of a period, past the attack) the value is clipped.
    EXPECT_EQ(samples[325], 32767);
    EXPECT_EQ(samples[375], -32767);
    // Bad note data becomes silence, never an undefined conversion.
    for (std::int16_t s : synthesise({Note{{std::nan("")}, 0.01, 0.5}, Note{{440.0}, 0.01, INFINITY}})) {
        ASSERT_EQ(s, 0);
    }
}

TEST(ToneSynthesis, WavHeaderAndRoundTrip) {
    const auto samples = synthesise(find_tone("error")->notes);
    const auto wav = wav_bytes(samples, TONE_SAMPLE_RATE);
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    ASSERT_EQ(wav.size(), 44 + data_bytes);
    EXPECT_EQ(tag_at(wav, 0), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 36 + data_bytes);
    EXPECT_EQ(tag_at(wav, 8), "WAVE");
    EXPECT_EQ(tag_at(wav, 12), "fmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1);  // PCM
    EXPECT_EQ(u16_at(wav, 22), 1);  // mono
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    EXPECT_EQ(u32_at(wav, 28), 88200u);
    EXPECT_EQ(u16_at(wav, 32), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    EXPECT_EQ(tag_at(wav, 36), "data");
    EXPECT_EQ(u32_at(wav, 40), data_bytes);
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(wav, 44 + 2 * 1000)), samples[1000]);

    const auto decoded = decode_wav(wav);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sample_rate, 44100);
    EXPECT_EQ(decoded->samples, samples);
}

TEST(ToneSynthesis, DecodingRefusesWhatIsNotPlainPcm) {
    const std::vector<std::int16_t> samples = {100, -200, 300, -400};
    const auto good = wav_bytes(samples, 16000);

    auto with = [&](std::size_t at, std::uint8_t value) {
        auto copy = good;
        copy[at] = value;
        return copy;
    };
    auto cut = [&](std::size_t size) { return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(size)); };
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Row> bad = {
        {"empty", {}},
        {"not RIFF", with(0, 'X')},
        {"float format", with(20, 3)},
        {"8-bit", with(34, 8)},
        {"no channels", with(22, 0)},
        {"data cut short", cut(good.size() - 1)},
        {"header only", cut(36)},
        {"data size beyond the end", with(43, 0x7f)},
    };
    for (const Row& row : bad) EXPECT_FALSE(decode_wav(row.bytes)) << row.what;

    // A chunk before the format is skipped; two channels are mixed to one.
    std::vector<std::uint8_t> stereo(good.begin(), good.begin() + 12);
    stereo.insert(stereo.end(), {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0});  // odd size, padded
    std::vector<std::uint8_t> fmt(good.begin() + 12, good.begin() + 36);
    fmt[10] = 2;  // channels
    stereo.insert(stereo.end(), fmt.begin(), fmt.end());
    stereo.insert(stereo.end(), {'d', 'a', 't', 'a', 8, 0, 0, 0});
    for (std::int16_t s : {std::int16_t{1000}, std::int16_t{3000}, std::int16_t{-10}, std::int16_t{-30}}) {
        stereo.push_back(static_cast<std::uint8_t>(s & 0xff));
        stereo.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
    }
    const auto mixed = decode_wav(stereo);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->sample_rate, 16000);
    EXPECT_EQ(mixed->samples, (std::vector<std::int16_t>{2000, -20}));
}

// --- the Beeper against a recording output ------------------------------------------

// Names each sound it is handed by comparing it with the synthesised tones.
class RecordingOutput : public SoundOutput {
public:
    bool play_result = true;
    bool play_throws = false;
    bool beep_throws = false;

    bool play(std::span<const std::uint8_t> wav) override {
        std::unique_lock lock(mutex_);
        plays_.push_back(name_of(wav));
        data_.push_back(wav.data());
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        if (play_throws) throw std::runtime_error("the sound system broke");
        return play_result;
    }

    bool beep(int frequency_hz, int duration_ms) override {
        std::lock_guard lock(mutex_);
        beeps_.emplace_back(frequency_hz, duration_ms);
        if (beep_throws) throw std::runtime_error("no beep either");
        return false;
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        entered_ = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
    }

    std::vector<std::string> plays() const {
        std::lock_guard lock(mutex_);
        return plays_;
    }
    std::vector<const std::uint8_t*> data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }
    std::vector<std::pair<int, int>> beeps() const {
        std::lock_guard lock(mutex_);
        return beeps_;
    }

private:
    static std::string name_of(std::span<const std::uint8_t> wav) {
        for (const Tone& tone : feedback_tones()) {
            const auto expected = wav_bytes(synthesise(tone.notes), TONE_SAMPLE_RATE);
            if (std::equal(wav.begin(), wav.end(), expected.begin(), expected.end())) return std::string(tone.name);
        }
        return "?";
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool entered_ = false;
    std::vector<std::string> plays_;
    std::vector<const std::uint8_t*> data_;
    std::vector<std::pair<int, int>> beeps_;
};

using Operation = void (TonePlayer::*)();
struct OperationRow {
    Operation op;
    const char* tone;
    int fallback_hz;
};
const std::vector<OperationRow> OPERATIONS = {
    {&TonePlayer::start, "start", 880},  {&TonePlayer::stop, "stop", 660},
    {&TonePlayer::done, "done", 1175},   {&TonePlayer::error, "error", 300},
    {&TonePlayer::filtered, "filtered", 520},
};

TEST(Beeper, EachOperationPlaysItsToneWithoutWaiting) {
    for (const OperationRow& row : OPERATIONS) {
        SCOPED_TRACE(row.tone);
        auto output = std::make_shared<RecordingOutput>();
        output->hold();  // the output does not return until released
        {
            Beeper beeper(true, output);
            EXPECT_TRUE(beeper.enabled());
            auto call = std::async(std::launch::async, [&] { (beeper.*row.op)(); });
            ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the caller waited";
            ASSERT_TRUE(output->wait_entered());
            output->release();
        }  // joins the tone thread
        EXPECT_EQ(output->plays(), std::vector<std::string>{row.tone});
        EXPECT_TRUE(output->beeps().empty());
    }
}

TEST(Beeper, CachesEachToneOnce) {
    auto output = std::make_shared<RecordingOutput>();
    {
        Beeper beeper(true, output);
        std::size_t played = 0;
        for (const char* tone : {"start", "done", "start"}) {
            beeper.play(tone);
            ++played;
            ASSERT_TRUE(wait_until([&] { return output->plays().size() == played; })) << tone;
        }
    }
    EXPECT_EQ(output->plays(), (std::vector<std::string>{"start", "done", "start"}));
    const auto data = output->data();
    EXPECT_EQ(data[0], data[2]);  // the same cached bytes
    EXPECT_NE(data[0], data[1]);
}

TEST(Beeper, FallsBackToThePlainBeepWhenPlaybackFails) {
    for (bool throws : {false, true}) {
        auto output = std::make_shared<RecordingOutput>();
        output->play_result = false;
        output->play_throws = throws;
        output->beep_throws = throws;  // and the beep fails too: silence, nothing escapes
        {
            Beeper beeper(true, output);
            std::size_t played = 0;
            for (const OperationRow& row : OPERATIONS) {
                (beeper.*row.op)();
                ++played;
                ASSERT_TRUE(wait_until([&] { return output->beeps().size() == played; }))
                    << row.tone;
            }
        }
        std::vector<std::pair<int, int>> expected;
        for (const OperationRow& row : OPERATIONS) expected.emplace_back(row.fallback_hz, 110);
        EXPECT_EQ(output->beeps(), expected) << "throwing: " << throws;
    }
}

TEST(Beeper, DisabledPlaysNothing) {
    auto output = std::make_shared<RecordingOutput>();
    {
        Beeper off(false, output);
        Beeper no_output(true, nullptr);
        EXPECT_FALSE(off.enabled());
        EXPECT_FALSE(no_output.enabled());
        for (const OperationRow& row : OPERATIONS) {
            (off.*row.op)();
            (no_output.*row.op)();
        }
    }
    EXPECT_TRUE(output->plays().empty());
    EXPECT_TRUE(output->beeps().empty());
    // The product's disabled player does not touch the sound system at all.
    auto silent = make_beeper(false);
    silent->start();
    silent->done();
}

TEST(Beeper, NoOlderToneAfterANewerOne) {
    auto output = std::make_shared<RecordingOutput>();
    output->hold();
    {
        Beeper beeper(true, output);
        beeper.start();
        ASSERT_TRUE(output->wait_entered());
        // Both wait behind "start"; whichever thread gets there first, the
        // newest tone is the last one the output hears.
        beeper.stop();
        beeper.error();
        output->release();
    }
    const auto plays = output->plays();
    ASSERT_GE(plays.size(), 2u);
    EXPECT_EQ(plays.front(), "start");
    EXPECT_EQ(plays.back(), "error");
    EXPECT_LE(plays.size(), 3u);
    if (plays.size() == 3) {
        EXPECT_EQ(plays[1], "stop");
    }
}

// --- PortAudio output against the rig's sound server ----------------------------------

// What the default source (the monitor of the rig's null sink) hears.
class MonitorRecorder {
public:
    static constexpr int RATE = 16000;

    MonitorRecorder() {
        stream_ = make_portaudio_input()->open(RATE, [this](const float* s, std::size_t n, std::string_view) {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), s, s + n);
        });
    }
    ~MonitorRecorder() { close(); }
    void close() {
        if (stream_) stream_->close();
        stream_.reset();
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    std::unique_ptr<AudioStream> stream_;
    mutable std::mutex mutex_;
    std::vector<float> samples_;
};

// Power of `f` in the samples (Goertzel).
double power_at(const std::vector<float>& x, double f, int rate) {
    const double k = 2.0 * std::cos(TWO_PI * f / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

std::size_t loud_samples(const std::vector<float>& x) {
    return static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 0.05f; }));
}

// Streams the sound server is playing right now.
int sink_inputs() {
    const auto result = util::run_process({"pactl", "list", "short", "sink-inputs"});
    if (!result.ok()) return -1;
    return static_cast<int>(std::count(result.out.begin(), result.out.end(), '\n'));
}

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::vector<std::uint8_t> sine_wav(double f, double seconds) {
    return wav_bytes(synthesise({Note{{f}, seconds, 0.3}}), TONE_SAMPLE_RATE);
}

TEST(PortAudioOutput, ToneReachesTheSoundServer) {
    LOQUANTA_REQUIRE_RIG("pulse");
    auto output = make_portaudio_output();
    EXPECT_FALSE(output->beep(880, 110));  // Linux has no plain beep

    MonitorRecorder monitor;
    // The idle null sink's monitor misses the first moments of a sound (up
    // to a few hundred milliseconds), so the tone follows some silence here.
    auto sound = synthesise({Note{{1.0}, 0.5, 0.0}});
    const auto tone = synthesise(find_tone("filtered")->notes);  // 659.25 Hz, 0.09 s
    sound.insert(sound.end(), tone.begin(), tone.end());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(output->play(wav_bytes(sound, TONE_SAMPLE_RATE)));
    std::cout << "tone output: play returned after "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() << " ms\n";
    // The tone plays out and its stream is closed by itself.
    ASSERT_TRUE(wait_until([] { return sink_inputs() == 0; }, 10)) << sink_inputs() << " streams still open";
    ASSERT_TRUE(wait_until([&] { return loud_samples(monitor.samples()) > 0; }, 5)) << "nothing reached the sink";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the monitor catch the tail
    monitor.close();

    const auto heard = monitor.samples();
    // All of the tone arrived, its fading end included: about as many loud
    // samples as the tone itself has at the sink's rate.
    std::vector<float> at_sink_rate;
    for (std::size_t j = 0; j * 44100 / MonitorRecorder::RATE < tone.size(); ++j)
        at_sink_rate.push_back(tone[j * 44100 / MonitorRecorder::RATE] / 32768.0f);
    EXPECT_GT(loud_samples(heard), loud_samples(at_sink_rate) * 8 / 10) << loud_samples(at_sink_rate);
    // And it is the tone's pitch, not noise: far more power at 659 Hz than nearby.
    const double at_tone = power_at(heard, 659.25, MonitorRecorder::RATE);
    for (double other : {440.0, 880.0, 1175.0}) EXPECT_GT(at_tone, 20 * power_at(heard, other, MonitorRecorder::RATE)) << other;
}

TEST(PortAudioOutput, NewSoundReplacesTheOldAndNothingLeaks) {
    LOQUANTA_REQUIRE_RIG("pulse");
    const auto long_sound = sine_wav(440.0, 10.0);
    const auto tone = wav_bytes(synthesise(find_tone("start")->notes), TONE_SAMPLE_RATE);
    {
        // Warm up once, so the library's own threads (kept between sounds) are counted below.
        auto warm = make_portaudio_output();
        ASSERT_TRUE(warm->play(tone));
    }
    ASSERT_TRUE(wait_until([] { return sink_inputs() == 0; }, 10));
    const int threads_before = thread_count();
    {
        auto output = make_portaudio_output();
        ASSERT_TRUE(output->play(long_sound));
        EXPECT_EQ(sink_inputs(), 1);
        ASSERT_TRUE(output->play(tone));  // cuts off the long sound
        EXPECT_LE(sink_inputs(), 1);
        ASSERT_TRUE(wait_until([] { return sink_inputs() == 0; }, 5)) << "the long sound still plays";

        ASSERT_TRUE(output->play(long_sound));
        EXPECT_EQ(sink_inputs(), 1);
    }  // the output's end cuts off its sound
    EXPECT_TRUE(wait_until([] { return sink_inputs() == 0; }, 3)) << "the long sound still plays";
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 5))
        << thread_count() << " threads, " << threads_before << " before";
}

TEST(PortAudioOutput, BeeperPlaysThroughTheSoundServer) {
    LOQUANTA_REQUIRE_RIG("pulse");
    MonitorRecorder monitor;
    // Silence from a second output keeps the null sink awake, so its monitor
    // hears the tone from the start.
    auto waking = make_portaudio_output();
    ASSERT_TRUE(waking->play(wav_bytes(synthesise({Note{{1.0}, 1.0, 0.0}}), TONE_SAMPLE_RATE)));
    {
        auto beeper = make_beeper(true);
        beeper->done();
        ASSERT_TRUE(wait_until([&] { return loud_samples(monitor.samples()) > 0; }, 10)) << "nothing reached the sink";
        ASSERT_TRUE(wait_until([] { return sink_inputs() == 0; }, 10));  // played out
    }
    monitor.close();
    const auto heard = monitor.samples();
    EXPECT_GT(power_at(heard, 784.0, MonitorRecorder::RATE), 20 * power_at(heard, 600.0, MonitorRecorder::RATE));
    EXPECT_GT(power_at(heard, 1046.5, MonitorRecorder::RATE), 20 * power_at(heard, 600.0, MonitorRecorder::RATE));
}

// A chosen microphone that is not connected gives way to the default one,
// and whoever chose it hears why.
TEST(PortAudioInput, AMissingChosenMicrophoneGivesWayToTheDefault) {
    LOQUANTA_REQUIRE_RIG("pulse");
    std::vector<std::string> fallbacks;
    InputChoice choice;
    choice.device_name = [] { return std::string("Loquanta test microphone that is not there"); };
    choice.on_fallback = [&fallbacks](const std::string& name, const std::string& reason) {
        fallbacks.push_back(name + ": " + reason);
    };
    std::atomic<std::size_t> blocks{0};
    auto stream = make_portaudio_input(choice)->open(16000, [&blocks](const float*, std::size_t, std::string_view) {
        ++blocks;
    });
    ASSERT_TRUE(stream);
    EXPECT_EQ(fallbacks, std::vector<std::string>{"Loquanta test microphone that is not there: it is not connected"});
    EXPECT_TRUE(wait_until([&] { return blocks.load() > 0; }, 5));
    stream->close();
    // The default itself is listed first.
    const InputDevices devices = list_input_devices();
    ASSERT_FALSE(devices.names.empty()) << devices.error;
    EXPECT_EQ(devices.names.front(), devices.default_name);
}

}  // namespace
