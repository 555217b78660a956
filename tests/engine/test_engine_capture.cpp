// Real capture: the engine records the rig's virtual microphone through
// PortAudio while a known signal is played into it, and the worker receives
// that signal.

#include "engine_fakes.hpp"

#include "core/constants.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>

using namespace loquanta;
using namespace loquanta::test;

namespace {

constexpr int RATE = 16000;

// One second of seeded noise: every window of it is unique, so where it
// landed in the recording can be found exactly.
std::vector<std::int16_t> known_signal() {
    std::vector<std::int16_t> samples(RATE);
    std::uint32_t x = 12345;
    for (auto& s : samples) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(static_cast<int>((x >> 16) % 19661) - 9830);  // about +-0.3
    }
    return samples;
}

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(RATE);
    u32(RATE * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

std::int16_t to_pcm(float v) { return static_cast<std::int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))); }

struct Match {
    std::size_t lost_at_start = 0;  // played samples missing before the first match
    std::size_t position = 0;       // where they start in the recording
    std::size_t length = 0;         // samples matching from there on
};

// Finds the played signal in the recording (one LSB of tolerance).
std::optional<Match> locate(const std::vector<float>& recorded, const std::vector<std::int16_t>& played) {
    constexpr std::size_t WINDOW = 64;
    for (std::size_t k = 0; k + WINDOW <= played.size(); k += 16) {
        for (std::size_t p = 0; p + WINDOW <= recorded.size(); ++p) {
            std::size_t i = 0;
            while (i < WINDOW && std::abs(to_pcm(recorded[p + i]) - played[k + i]) <= 1) ++i;
            if (i < WINDOW) continue;
            Match m{k, p, 0};
            while (p + m.length < recorded.size() && k + m.length < played.size() &&
                   std::abs(to_pcm(recorded[p + m.length]) - played[k + m.length]) <= 1)
                ++m.length;
            return m;
        }
    }
    return std::nullopt;
}

}  // namespace

TEST(EngineRealCapture, VirtualMicrophoneSignalReachesTheWorker) {
    LOQUANTA_REQUIRE_RIG("pulse");
    ScratchDir dir;
    const auto played = known_signal();
    const auto wav = dir.path() / "known.wav";
    write_wav(wav, played);

    EngineRig rig(make_config({{"max_record_seconds", 20}}), false, false, false, /*real microphone*/ true);
    ASSERT_TRUE(rig.start());

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.backend->fire("ctrl+shift+space"));
    const double open_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(rig.engine->state(), core::RECORDING) << "the virtual microphone did not open";

    const auto play = util::run_process({"paplay", "--device=vmic", wav.string()});
    ASSERT_TRUE(play.ok()) << play.error << play.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    ASSERT_TRUE(rig.backend->fire("ctrl+shift+space"));
    EXPECT_EQ(rig.engine->state(), core::TRANSCRIBING);
    ASSERT_TRUE(wait_until([&] { return rig.pipeline->items().size() == 1; }, 10));
    ASSERT_TRUE(rig.wait_state(std::string(core::IDLE)));
    EXPECT_EQ(rig.log.states(), (std::vector<std::string>{"idle", "recording", "transcribing", "idle"}));

    const auto items = rig.pipeline->items();
    const auto& recorded = items[0].audio;
    ASSERT_FALSE(recorded.empty());
    const auto match = locate(recorded, played);
    ASSERT_TRUE(match) << "the played signal is not in the " << recorded.size() << " recorded samples";
    // A short onset may be lost; everything after it arrives sample for sample.
    EXPECT_LE(match->lost_at_start, static_cast<std::size_t>(RATE / 5));
    EXPECT_EQ(match->lost_at_start + match->length, played.size());
    std::cout << "capture: open " << open_ms << " ms, recorded " << recorded.size() << " samples, signal at "
              << match->position << ", onset lost " << match->lost_at_start << " samples, matched " << match->length
              << " of " << played.size() << "\n";
    // The level meter saw the signal and went back to zero.
    const auto levels = rig.log.levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.5);
    EXPECT_EQ(levels.back(), 0.0);
}
