// With no sound server at all PortAudio finds no microphone: the trigger
// reports the failure with the error tone, the engine stays idle without a
// "recording" announcement, and its threads stay alive.

#include "engine_fakes.hpp"

#include "core/constants.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace loquanta;
using namespace loquanta::test;

TEST(EngineNoMicrophone, TriggerReportsAndEngineStaysUsable) {
    // Before PortAudio is first initialised in this process.
    ScratchDir dir;
    point_sound_at_missing_server(dir.path());

    EngineRig rig(make_config(), false, false, false, /*real microphone*/ true);
    ASSERT_TRUE(rig.start());
    ScopedLogCapture log;
    rig.engine->on_trigger();
    if (rig.engine->state() == core::RECORDING) {
        GTEST_SKIP() << "this machine has a microphone of its own";
    }
    EXPECT_EQ(rig.engine->state(), core::IDLE);
    EXPECT_EQ(rig.log.states(), (std::vector<std::string>{"idle"}));  // no "recording"
    EXPECT_EQ(rig.tones->played(), (std::vector<std::string>{"error"}));
    EXPECT_TRUE(rig.log.logged("Microphone error: "));
    EXPECT_EQ(log.count(" ERROR ["), 1);            // logged once, at error level
    EXPECT_EQ(log.count("Microphone error: "), 1);

    // The next trigger tries again.
    rig.engine->on_trigger();
    EXPECT_EQ(log.count("Microphone error: "), 2);
    EXPECT_EQ(rig.engine->state(), core::IDLE);
    EXPECT_TRUE(rig.engine->is_armed());

    // The control and worker threads are alive: they answer stop at once.
    auto stopping = std::async(std::launch::async, [&] { rig.engine->stop(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(rig.log.logged("Loquanta stopped."));
}
