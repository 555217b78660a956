#pragma once
// One window under test: a scratch data folder, the fake engine's factory and
// the window built over them. Tests call set_up() in init() and tear_down()
// in cleanup().

#include "fake_engine.hpp"
#include "scripted_onboarding.hpp"
#include "support/scratch_dir.hpp"
#include "ui/window/parlino_app.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace loquanta::test {

struct WindowFixture {
    std::unique_ptr<ScratchDataDir> data;
    FakeFactory fakes;
    std::shared_ptr<ScriptedOnboarding> onboarding;
    std::unique_ptr<ui::ParlinoApp> window;
    std::shared_ptr<ui::SettingsServices> settings_services;  // null: the product's
    // Where the window's desktop notices go; null (the default): nowhere, so
    // tests that do not look at notices never reach the session bus.
    platform::NotifierPtr notifier;

    void set_up() {
        data = std::make_unique<ScratchDataDir>();
        fakes = FakeFactory{};
        onboarding = std::make_shared<ScriptedOnboarding>();
    }
    void tear_down() {
        fakes.script->release_all();  // so that no worker is left waiting
        for (Gate* g : {&onboarding->scan_gate, &onboarding->download_gate, &onboarding->install_gate}) g->open();
        window.reset();
        data.reset();
    }
    ui::ParlinoApp& open(bool first_run_done, const std::string& model, bool show_tray) {
        auto cfg = core::load_config();
        cfg->set("first_run_done", first_run_done);
        cfg->set("model", model);
        cfg->set("trigger", "ctrl+shift+space");
        ui::WindowOptions options;
        options.engine_factory = fakes.factory();
        options.show_tray = show_tray;
        options.settings_services = settings_services;
        options.quit_limit = std::chrono::milliseconds(300);
        options.onboarding_services = onboarding;
        options.notifier = notifier;
        window = std::make_unique<ui::ParlinoApp>(cfg, options);
        window->show();
        return *window;
    }
};

}  // namespace loquanta::test
