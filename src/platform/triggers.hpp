#pragma once
// The trigger facade for the GUI: the current platform's trigger recorder,
// classifier, presets and registration, bound once at first use. The engine
// does not use it; it goes through make_trigger_backend.

#include "platform/trigger_callback.hpp"
#include "platform/trigger_handle.hpp"
#include "platform/trigger_recorder.hpp"
#include "platform/trigger_string.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::triggers {

std::unique_ptr<TriggerRecorder> make_trigger_recorder(DetectCallback on_detect, StatusCallback on_status = {});
TriggerClassification classify_trigger(std::string_view trigger);
// A copy of the platform's presets.
std::vector<TriggerPreset> PRESETS();
TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback);

}  // namespace loquanta::platform::triggers
