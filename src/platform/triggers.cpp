#include "platform/triggers.hpp"

#include "platform/factory.hpp"

namespace loquanta::platform::triggers {

namespace {

BackendModule& bound() {
    static const BackendModulePtr backend = current_backend();
    return *backend;
}

}  // namespace

std::unique_ptr<TriggerRecorder> make_trigger_recorder(DetectCallback on_detect, StatusCallback on_status) {
    return bound().make_trigger_recorder(std::move(on_detect), std::move(on_status));
}

TriggerClassification classify_trigger(std::string_view trigger) { return bound().classify_trigger(trigger); }

std::vector<TriggerPreset> PRESETS() { return bound().PRESETS(); }

TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) {
    return bound().register_trigger(trigger, std::move(callback));
}

}  // namespace loquanta::platform::triggers
