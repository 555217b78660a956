#pragma once
// The one trigger interface the engine uses.

#include "platform/trigger_callback.hpp"
#include "platform/trigger_handle.hpp"
#include "platform/trigger_string.hpp"

#include <string>
#include <vector>

namespace loquanta::platform {

class TriggerBackend {
public:
    virtual ~TriggerBackend() = default;

    // Installs a global trigger; `callback` fires once per activation (combo
    // press, button press, chord completion). Null on any failure, never throws.
    // (Named register_trigger: "register" is a C++ keyword.)
    virtual TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) = 0;
    // The backend's classify_trigger.
    virtual TriggerClassification classify(const std::string& trigger) const = 0;
    // A fresh copy of the backend's presets; the caller may change it freely.
    virtual std::vector<TriggerPreset> presets() const = 0;
};

}  // namespace loquanta::platform
