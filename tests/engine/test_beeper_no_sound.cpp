// With no sound server at all the tone output fails cleanly: play returns
// false, the Beeper falls back to the (missing) plain beep and stays silent,
// and neither the log nor standard error hears about every tone.

#include "engine_fakes.hpp"

#include "engine/beeper.hpp"
#include "engine/portaudio_output.hpp"
#include "engine/tone_synthesis.hpp"
#include "engine/wav_format.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include <fcntl.h>
#include <unistd.h>

using namespace loquanta;
using namespace loquanta::engine;
using namespace loquanta::test;

namespace {

// Counts what reaches the real output and forwards it.
class CountingOutput : public SoundOutput {
public:
    explicit CountingOutput(std::shared_ptr<SoundOutput> inner) : inner_(std::move(inner)) {}
    bool play(std::span<const std::uint8_t> wav) override {
        const bool ok = inner_->play(wav);
        std::lock_guard lock(mutex_);
        results_.push_back(ok);
        return ok;
    }
    bool beep(int hz, int ms) override {
        const bool ok = inner_->beep(hz, ms);
        std::lock_guard lock(mutex_);
        beeps_.push_back(ok);
        return ok;
    }
    std::vector<bool> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }
    std::vector<bool> beeps() const {
        std::lock_guard lock(mutex_);
        return beeps_;
    }

private:
    std::shared_ptr<SoundOutput> inner_;
    mutable std::mutex mutex_;
    std::vector<bool> results_;
    std::vector<bool> beeps_;
};

// Sends standard error to a file for the life of the object.
class StderrToFile {
public:
    explicit StderrToFile(const std::filesystem::path& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::uintmax_t size() const {
        std::fflush(stderr);
        return std::filesystem::file_size(path_);
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST(BeeperNoSound, PlayFailsCleanlyAndIsLoggedOnce) {
    // Before PortAudio is first initialised in this process.
    ScratchDir dir;
    point_sound_at_missing_server(dir.path());

    ScopedLogCapture log;
    StderrToFile noise(dir.path() / "stderr.txt");
    auto output = make_portaudio_output();
    const auto wav = wav_bytes(synthesise(find_tone("start")->notes), TONE_SAMPLE_RATE);
    auto first = std::async(std::launch::async, [&] { return output->play(wav); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "play hangs";
    if (first.get()) GTEST_SKIP() << "this machine has a sound output of its own";
    const auto after_first = noise.size();

    // Further tones fail at once, without another search for devices (and
    // the sound libraries' page of complaints on standard error).
    EXPECT_FALSE(output->play(wav));
    EXPECT_FALSE(output->play({}));  // not a WAV file at all
    auto counting = std::make_shared<CountingOutput>(output);
    {
        Beeper beeper(true, counting);
        beeper.error();
        ASSERT_TRUE(wait_until([&] { return counting->beeps().size() == 1; }, 30));
        beeper.done();
    }  // joins the tone threads
    EXPECT_EQ(counting->results(), (std::vector<bool>{false, false}));
    EXPECT_EQ(counting->beeps(), (std::vector<bool>{false, false}));  // no plain beep on Linux
    EXPECT_EQ(noise.size(), after_first);
    EXPECT_EQ(log.count("Cannot play the feedback tone: "), 1);
    EXPECT_EQ(log.count(" ERROR ["), 0);

    // Once the wait has passed, the devices are looked for again.
    auto eager = make_portaudio_output(std::chrono::milliseconds(0));
    EXPECT_FALSE(eager->play(wav));
    const auto before_retry = noise.size();
    EXPECT_FALSE(eager->play(wav));
    if (after_first > 0) {
        EXPECT_GT(noise.size(), before_retry);
    }
    EXPECT_EQ(log.count("Cannot play the feedback tone: "), 2);  // once per output
}

}  // namespace
