#pragma once
// The texts of the desktop notices, in one place so that the window and the
// background runtime say the same thing.

#include "platform/notifier.hpp"

#include <string>

namespace loquanta::ui::notices {

// The cause names the notification center keeps one notice for.
inline constexpr const char* TRIGGER = "trigger";
inline constexpr const char* MICROPHONE = "microphone";
// The chosen microphone gave way to the default (said once, not at every recording).
inline constexpr const char* MICROPHONE_CHOICE = "microphone-choice";
inline constexpr const char* MODEL = "model";
inline constexpr const char* PASTE = "paste";
inline constexpr const char* DOWNLOAD = "download";

// What a user outside the input group must do for any trigger to work.
inline constexpr const char* INPUT_GROUP_FIX =
    "Add yourself to the input group: sudo usermod -aG input $USER, then log in again.";

// The trigger could not be registered. `input_access_missing`: the session
// cannot read the input devices, and joining the input group is the fix.
platform::Notice trigger_not_armed(bool input_access_missing);
platform::Notice microphone_problem(const std::string& words);
platform::Notice model_failed(const std::string& error);
platform::Notice paste_not_delivered();
platform::Notice download_finished(const std::string& model);
platform::Notice download_failed(const std::string& model, const std::string& error);

// Whether this session lacks read access to the input devices (Linux: not in
// the input group and /dev/input unreadable); false elsewhere.
bool input_access_missing();

}  // namespace loquanta::ui::notices
