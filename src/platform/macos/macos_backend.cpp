#include "platform/macos/macos_backend.hpp"

#include "platform/macos/mac_paster.hpp"
#include "platform/macos/mac_permissions.hpp"
#include "platform/macos/mac_trigger_recorder.hpp"
#include "platform/macos/mac_triggers.hpp"
#include "platform/macos/pasteboard_manager.hpp"

#include <memory>
#include <utility>

namespace loquanta::platform::macos {

namespace {

class MacBackend : public BackendModule {
public:
    explicit MacBackend(MacBridgePtr bridge) : bridge_(std::move(bridge)) {}

    std::string id() const override { return "macos"; }
    std::unique_ptr<HotkeyBackend> Hotkeys() override { return std::make_unique<MacHotkeys>(bridge_); }
    std::unique_ptr<MouseBackend> Mouse() override { return std::make_unique<MacMouse>(bridge_); }
    std::unique_ptr<ClipboardBackend> Clipboard() override { return std::make_unique<MacClipboard>(bridge_); }
    std::unique_ptr<Paster> PasterImpl() override { return std::make_unique<MacPaster>(bridge_); }
    std::unique_ptr<Permissions> PermissionsImpl() override { return std::make_unique<MacPermissions>(bridge_); }
    std::unique_ptr<TriggerBackend> Triggers() override { return std::make_unique<MacTriggers>(bridge_); }

    ClipboardManagerPtr make_clipboard(double restore_delay_ms, double read_timeout_ms) override {
        return std::make_unique<PasteboardManager>(bridge_, restore_delay_ms, read_timeout_ms);
    }
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) override {
        return macos::register_trigger(bridge_, trigger, std::move(callback));
    }
    TriggerClassification classify_trigger(std::string_view trigger) const override {
        return mac_classify_trigger(trigger);
    }
    std::vector<TriggerPreset> PRESETS() const override { return mac_presets(); }
    std::unique_ptr<TriggerRecorder> make_trigger_recorder(DetectCallback on_detect,
                                                           StatusCallback on_status) override {
        return std::make_unique<MacTriggerRecorder>(bridge_, std::move(on_detect), std::move(on_status));
    }
    std::optional<util::Json> diagnostics() override { return mac_diagnostics(bridge_); }

private:
    MacBridgePtr bridge_;
};

}  // namespace

BackendModulePtr make_macos_backend(MacBridgePtr bridge) { return std::make_shared<MacBackend>(std::move(bridge)); }

}  // namespace loquanta::platform::macos
