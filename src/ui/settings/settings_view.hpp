#pragma once
// SettingsView: the scrollable column of settings cards. Each control writes
// its configuration key, saves it at once, tells the window when the engine
// must react and confirms with a toast. A "settings-probe" thread fills the
// AI, clean-up and GPU status rows; its result is dropped when the view was
// left meanwhile. The model manager, system, updates, help and about cards
// share the view's busy flag (a download, model switch or update check).

#include "core/config.hpp"
#include "engine/recogniser.hpp"
#include "models/hardware.hpp"
#include "util/json.hpp"

#include <QString>
#include "platform/notifier.hpp"
#include "ui/model_folder/model_folder_import.hpp"

#include <QWidget>

#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace loquanta::ui {

class Card;
class SettingsServices;
class StatRow;
class TaskRunner;

// The window operations the view calls.
struct SettingsActions {
    using SwitchDone = std::function<void(bool, const engine::ModelInfo&, const std::string&)>;
    std::function<void()> show_dashboard;
    std::function<void()> show_history;
    std::function<void()> show_settings;
    std::function<void()> open_trigger_picker;
    std::function<void(const std::string&)> apply_mode_change;
    std::function<void(const std::string&, bool)> apply_behavior_change;
    std::function<void()> on_learned;
    std::function<void()> on_snippets_changed;
    std::function<void()> reload_modes;
    // `done` is called on another thread.
    std::function<void(const std::string&, SwitchDone)> switch_active_model;
    // What a user away from the window must know (a download finished or failed).
    std::function<void(const platform::Notice&)> notify;
};

struct SettingsProbe {
    models::AiRecommendation ai;
    bool ai_available = false;
    bool gpu_present = false;
};

class SettingsView : public QWidget {
public:
    SettingsView(QWidget* parent, core::ConfigPtr cfg, std::shared_ptr<SettingsServices> services, TaskRunner& tasks,
                 SettingsActions actions);

    void refresh_trigger();
    // Fills the AI, clean-up and GPU rows (the probe's result, on the UI thread).
    void apply_probe(const SettingsProbe& probe);

    bool busy() const { return busy_; }
    QString toast_text() const;
    QString toast_colour() const { return toast_colour_; }

    // The card actions, also reachable from tests.
    void download(const std::string& model_id);
    void use_model(const std::string& model_id);
    // "Use a model folder…": pick, check with the recogniser's reader, use in place or copy, switch.
    void use_model_folder();
    void set_folder_hooks(FolderImportHooks hooks) { folder_hooks_ = std::move(hooks); }
    void delete_model(const std::string& model_id);
    void check_updates();

private:
    struct ModelRow {
        QWidget* frame = nullptr;
        QWidget* actions = nullptr;
        QProgressBar* bar = nullptr;
        double shown = 0.0;  // the bar never moves backwards
    };
    // Set by the Cancel button of the download in flight.
    std::shared_ptr<std::atomic<bool>> cancel_download_;

    Card* add_card(const QString& title, QGridLayout** grid);
    QWidget* setting_switch(QGridLayout* grid, int row, const std::string& key, const QString& label,
                            const QString& hint, bool on);
    void toast(const QString& text, const char* colour = nullptr);
    void save_key(const std::string& key);
    void on_setting(const std::string& key, bool value);
    void start_probe();

    void build_trigger_card();
    void build_realtime_card();
    void build_modes_card();
    void build_language_card();
    void build_snippets_card();
    void build_ai_card();
    void build_cleanup_card();
    void build_models_card();
    void build_microphone_card();
    void build_behavior_card();
    void build_history_card();
    void build_system_card();
    void build_updates_card();
    void build_help_card();
    void build_about_card();

    void set_mode(const std::string& mode);
    void refresh_snippets();
    void save_snippets();
    void add_snippet();
    void edit_snippet(int index);
    void delete_snippet(int index);
    void clear_snippets();
    void run_ai_setup(const std::string& model);
    void clear_history();
    void clear_learned();
    void refresh_models();
    QWidget* model_row(const std::string& model_id);
    void open_path(const std::filesystem::path& path);
    void enable_gpu();
    void report_bug();
    void update_found(const std::string& version, const std::string& url, const std::string& sha256);

    core::ConfigPtr cfg_;
    std::shared_ptr<SettingsServices> services_;
    TaskRunner& tasks_;
    SettingsActions actions_;
    std::filesystem::path download_root_;
    bool busy_ = false;
    FolderImportHooks folder_hooks_ = default_folder_import_hooks();
    void start_switch(const std::string& model_id, const QString& shown_name);
    void adopt_model_folder(const std::filesystem::path& folder);
    QWidget* folder_row(const std::string& path);
    util::Json snippets_;

    QVBoxLayout* cards_ = nullptr;
    QLabel* toast_ = nullptr;
    QString toast_colour_;
    QLabel* trigger_label_ = nullptr;
    QLabel* trigger_hint_ = nullptr;
    QWidget* snippet_table_ = nullptr;
    StatRow* ai_status_ = nullptr;
    QLabel* ai_reason_ = nullptr;
    QGridLayout* ai_grid_ = nullptr;
    QPushButton* ai_enable_ = nullptr;
    StatRow* cleanup_status_ = nullptr;
    StatRow* gpu_status_ = nullptr;
    QWidget* gpu_holder_ = nullptr;
    QWidget* models_holder_ = nullptr;
    std::map<std::string, ModelRow> model_rows_;
    QPushButton* check_button_ = nullptr;
    QProgressBar* update_bar_ = nullptr;
};

}  // namespace loquanta::ui
