#include "platform/null_backend.hpp"

#include "core/logging.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

namespace loquanta::platform {

namespace {

std::string logger_name(const std::string& id) {
    if (id == "windows" || id == "macos") return "parlino.platform." + id;
    if (id == "linux-x11") return "parlino.platform.linux_x11";
    if (id == "linux-wayland") return "parlino.platform.linux_wayland";
    return "parlino.platform.linux";
}

std::string unavailable(const std::string& what, const std::string& id) {
    return what + " not available on " + id + " in this build";
}

class NullHotkeys : public HotkeyBackend {
public:
    explicit NullHotkeys(std::string id) : id_(std::move(id)) {}
    void register_combo(const std::string& combo, TriggerCallback, TriggerCallback) override {
        combos_.push_back(combo);
    }
    void start() override {
        for (const auto& combo : combos_) {
            core::get_logger(logger_name(id_)).warning("Cannot install hot key %r: %s", combo,
                                                       unavailable("global hot keys are", id_));
        }
    }
    void stop() override {}
    bool supports_hold_mode() const override { return false; }

private:
    std::string id_;
    std::vector<std::string> combos_;
};

class NullMouse : public MouseBackend {
public:
    explicit NullMouse(std::string id) : id_(std::move(id)) {}
    void register_button(const std::string& button, TriggerCallback, TriggerCallback) override {
        buttons_.push_back(button);
    }
    void start() override {
        for (const auto& button : buttons_) {
            core::get_logger(logger_name(id_)).warning("Cannot install mouse trigger %r: %s", button,
                                                       unavailable("global mouse triggers are", id_));
        }
    }
    void stop() override {}

private:
    std::string id_;
    std::vector<std::string> buttons_;
};

class NullClipboardManager : public ClipboardManager {
public:
    NullClipboardManager(std::string id, double restore_delay_ms, double read_timeout_ms)
        : ClipboardManager(restore_delay_ms, read_timeout_ms), id_(std::move(id)) {}
    ClipboardSnapshot save() override { return {}; }
    void restore(const ClipboardSnapshot&) override {}
    void _set_text_immediate(const std::string&) override {
        throw std::runtime_error(unavailable("the clipboard is", id_));
    }
    void _clear() override {}

protected:
    void _send_paste() override { throw std::runtime_error(unavailable("the paste keystroke is", id_)); }

private:
    std::string id_;
};

class NullPaster : public Paster {
public:
    explicit NullPaster(std::string id) : id_(std::move(id)) {}
    void paste() override { throw std::runtime_error(unavailable("the paste keystroke is", id_)); }
    void set_chord(const std::string&) override {}

private:
    std::string id_;
};

class NullPermissions : public Permissions {
public:
    explicit NullPermissions(std::string id) : id_(std::move(id)) {}
    PermissionMap check() override {
        return {{"accessibility", false}, {"input_monitoring", false}, {"mic", true}};
    }
    void request(const std::string& name) override {
        core::get_logger(logger_name(id_)).info("Permission %r cannot be requested: %s", name,
                                                unavailable("platform services are", id_));
    }
    bool all_ok() override { return false; }

private:
    std::string id_;
};

class NullTriggers : public TriggerBackend {
public:
    explicit NullTriggers(BackendModulePtr module) : module_(std::move(module)) {}
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) override {
        return module_->register_trigger(trigger, std::move(callback));
    }
    TriggerClassification classify(const std::string& trigger) const override {
        return module_->classify_trigger(trigger);
    }
    std::vector<TriggerPreset> presets() const override { return module_->PRESETS(); }

private:
    BackendModulePtr module_;
};

class NullRecorder : public TriggerRecorder {
public:
    NullRecorder(const std::string& id, DetectCallback on_detect, StatusCallback on_status)
        : id_(id), reporter_(id, std::move(on_detect), std::move(on_status)) {}
    void start() override { reporter_.report_status("Trigger capture is not available on " + id_ + " in this build."); }
    void stop() override {}

private:
    std::string id_;
    RecorderReporter reporter_;
};

class NullBackend : public BackendModule, public std::enable_shared_from_this<NullBackend> {
public:
    explicit NullBackend(std::string id) : id_(std::move(id)) {}

    std::string id() const override { return id_; }
    std::unique_ptr<HotkeyBackend> Hotkeys() override { return std::make_unique<NullHotkeys>(id_); }
    std::unique_ptr<MouseBackend> Mouse() override { return std::make_unique<NullMouse>(id_); }
    std::unique_ptr<ClipboardBackend> Clipboard() override {
        return std::make_unique<ManagedClipboard>(make_clipboard(200, 2500));
    }
    std::unique_ptr<Paster> PasterImpl() override { return std::make_unique<NullPaster>(id_); }
    std::unique_ptr<Permissions> PermissionsImpl() override { return std::make_unique<NullPermissions>(id_); }
    std::unique_ptr<TriggerBackend> Triggers() override { return std::make_unique<NullTriggers>(shared_from_this()); }

    ClipboardManagerPtr make_clipboard(double restore_delay_ms, double read_timeout_ms) override {
        return std::make_unique<NullClipboardManager>(id_, restore_delay_ms, read_timeout_ms);
    }
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback) override {
        core::get_logger(logger_name(id_)).error("Cannot register trigger %r: %s", trigger,
                                                 unavailable("global triggers are", id_));
        return nullptr;
    }
    TriggerClassification classify_trigger(std::string_view trigger) const override {
        return classify_trigger_for(id_, trigger);
    }
    std::vector<TriggerPreset> PRESETS() const override { return presets_for(id_); }
    std::unique_ptr<TriggerRecorder> make_trigger_recorder(DetectCallback on_detect,
                                                           StatusCallback on_status) override {
        return std::make_unique<NullRecorder>(id_, std::move(on_detect), std::move(on_status));
    }

private:
    std::string id_;
};

}  // namespace

BackendModulePtr make_null_backend(const std::string& platform_id) {
    return std::make_shared<NullBackend>(platform_id);
}

}  // namespace loquanta::platform
