// The background tray on a real X server with a tray host (the rig's Xvfb and trayer).
#include "support/rig.hpp"
#include "ui/background_tray.hpp"
#include "ui/state_icon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace loquanta::ui;

TEST(StateIcon, DotsAndTooltips) {
    struct Case { const char* label; unsigned rgb; };
    for (const Case& c : {Case{"idle", 0x787878u}, Case{"recording", 0xDC2828u}, Case{"transcribing", 0xE6B41Eu},
                          Case{"busy", 0x787878u}}) {
        const QImage icon = make_state_icon(c.label);
        EXPECT_EQ(icon.width(), 64);
        EXPECT_EQ(icon.pixel(32, 32) & 0xFFFFFF, c.rgb) << c.label;
        EXPECT_EQ(icon.pixel(52, 32) & 0xFFFFFF, c.rgb);           // distance 20: inside
        EXPECT_EQ(icon.pixel(53, 32) & 0xFFFFFF, 0x202020u);       // distance 21: outside
        EXPECT_EQ(icon.pixel(0, 0) & 0xFFFFFF, 0x202020u);
    }
    EXPECT_EQ(state_tooltip("recording"), "Loquanta: recording");
}

TEST(BackgroundTray, NoDisplayMeansNoTrayAndNoAbort) {
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    ::unsetenv("DISPLAY");
    std::string error;
    EXPECT_EQ(BackgroundTray::create({}, &error), nullptr);
    EXPECT_EQ(error, "no X display (DISPLAY is not set)");
    ::setenv("DISPLAY", ":99999", 1);
    EXPECT_EQ(BackgroundTray::create({}, &error), nullptr);
    EXPECT_EQ(error, "cannot connect to the X display :99999");
    if (old) ::setenv("DISPLAY", saved.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

TEST(BackgroundTray, FollowsStateAndDrivesTheMenu) {
    LOQUANTA_REQUIRE_RIG("tray");
    ::setenv("DISPLAY", loquanta::test::rig_value("x11_display")->c_str(), 1);
    std::atomic<bool> paused{false};
    std::atomic<int> opened{0};
    TrayActions actions;
    actions.open = [&] { ++opened; };
    actions.is_paused = [&] { return paused.load(); };
    actions.toggle_pause = [&] { paused = !paused; };
    std::string error;
    auto tray = BackgroundTray::create(actions, &error);
    ASSERT_NE(tray, nullptr) << error;

    // The tray host embeds the icon shortly after start.
    BackgroundTray::Snapshot s;
    for (int i = 0; i < 50 && !(s = tray->snapshot()).visible; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.tooltip, "Loquanta: idle");
    EXPECT_EQ(s.centre_rgb, 0x787878u);
    EXPECT_EQ(s.menu, (std::vector<std::string>{"Open Loquanta", "Check for updates\u2026", "Pause", "Start dictation",
                                                "Paste last transcript", "Copy last transcript", "Quit"}));

    tray->set_state("recording");
    s = tray->snapshot();
    EXPECT_EQ(s.tooltip, "Loquanta: recording");
    EXPECT_EQ(s.centre_rgb, 0xDC2828u);
    // Not listening shows apart from idle.
    tray->set_state("paused");
    s = tray->snapshot();
    EXPECT_EQ(s.tooltip, "Loquanta: paused");
    EXPECT_EQ(s.centre_rgb, 0x60A5FAu);

    EXPECT_TRUE(tray->activate("Pause"));
    EXPECT_TRUE(paused);
    EXPECT_EQ(tray->snapshot().menu[2], "Resume");
    EXPECT_TRUE(tray->activate("Open Loquanta"));
    EXPECT_EQ(opened, 1);
    tray->stop();
}
