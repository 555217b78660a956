// Keyboard triggers armed by the desktop's GlobalShortcuts portal, for a
// Wayland user who may not read /dev/input, against a double of the portal
// on the rig's session bus. No input device exists, real or fake.

#include "linux_clipboard_support.hpp"
#include "portal_double.hpp"
#include "platform/linux_common/evdev_listener.hpp"
#include "platform/linux_common/linux_triggers.hpp"
#include "platform/linux_common/tap_hold.hpp"
#include "platform/linux_wayland/portal_shortcuts.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

using namespace loquanta;
using namespace loquanta::platform;
using namespace loquanta::platform::linux_common;
using namespace loquanta::test;

namespace {


TEST(PortalTrigger, CombosInThePortalsNotation) {
    using Keys = std::vector<std::string>;
    EXPECT_EQ(linux_wayland::portal_trigger(Keys{"ctrl", "shift", "space"}), "CTRL+SHIFT+space");
    EXPECT_EQ(linux_wayland::portal_trigger(Keys{"super", "alt", "f9"}), "LOGO+ALT+F9");
    EXPECT_EQ(linux_wayland::portal_trigger(Keys{"Control", "a"}), "CTRL+a");
}

TEST(PortalShortcuts, TriggersArmedByTheDesktopWithoutInputDevices) {
    LOQUANTA_REQUIRE_RIG("dbus");
    ScratchDir scratch;
    InputEnvironment env;
    env.root = scratch.path();  // no device nodes at all
    {
        // Without a portal the listener says so and arms nothing.
        auto listener = EvdevListener::create(env);
        listener->set_shortcut_service(&linux_wayland::open_portal_shortcuts);
        LogCapture log;
        EXPECT_EQ(register_trigger(listener, "f9", [] {}), nullptr);
        EXPECT_TRUE(log.contains("No desktop shortcut service either: the desktop offers no GlobalShortcuts portal"));
    }
    PortalDouble portal;
    ASSERT_TRUE(portal.owned());
    auto listener = EvdevListener::create(env);
    listener->set_shortcut_service(&linux_wayland::open_portal_shortcuts);

    FiredLetters fired;
    auto handle = register_trigger(listener, "ctrl+shift+space", fired.add('P'));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(portal.triggers(), std::vector<std::string>{"CTRL+SHIFT+space"});
    ASSERT_TRUE(portal.activate(0));
    EXPECT_TRUE(fired.wait_for("P"));
    ASSERT_TRUE(portal.deactivate(0));
    handle->stop();
    EXPECT_TRUE(wait_until([&] { return portal.closed_sessions() == 1; }, 5));
    ASSERT_TRUE(portal.activate(0));  // a closed binding fires nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fired.text(), "P");

    // Tap and hold (push-to-talk, command holds) from the portal's press and release.
    FiredLetters gesture;
    auto tap_hold =
        register_tap_hold_keyboard(listener, "f9", gesture.add('t'), gesture.add('s'), gesture.add('e'), 0.3);
    ASSERT_NE(tap_hold, nullptr);
    ASSERT_EQ(portal.triggers().size(), 2u);
    EXPECT_EQ(portal.triggers()[1], "F9");
    ASSERT_TRUE(portal.activate(1));
    ASSERT_TRUE(portal.deactivate(1));
    EXPECT_TRUE(gesture.wait_for("t"));
    ASSERT_TRUE(portal.activate(1));
    EXPECT_TRUE(gesture.wait_for("ts"));
    ASSERT_TRUE(portal.deactivate(1));
    EXPECT_TRUE(gesture.wait_for("tse"));
    tap_hold->stop();

    // Mouse triggers need the devices, and say so.
    LogCapture log;
    EXPECT_EQ(register_trigger(listener, "mouse:x1", [] {}), nullptr);
    EXPECT_TRUE(log.contains("Mouse triggers need readable input devices"));
}

}  // namespace
