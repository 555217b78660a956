#pragma once
// Keyboard triggers armed by the desktop through the GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus; KDE Plasma,
// GNOME 48 and later), for Wayland users who may not read /dev/input. Each
// combo is one portal session with one shortcut whose preferred trigger is
// the combo; the desktop may ask the user to confirm or change it. Its
// Activated and Deactivated signals are the combo's press and release.

#include "platform/linux_common/input_source.hpp"

#include <memory>
#include <string>
#include <vector>

namespace loquanta::platform::linux_wayland {

// The portal on the session bus, or null with `reason` (no session bus, no
// portal, a portal without GlobalShortcuts).
std::shared_ptr<linux_common::ShortcutService> open_portal_shortcuts(std::string& reason);

// A combo in the shortcut notation the portal takes: "CTRL+SHIFT+space".
std::string portal_trigger(const std::vector<std::string>& keys);

}  // namespace loquanta::platform::linux_wayland
