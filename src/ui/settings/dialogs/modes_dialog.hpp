#pragma once
// "Manage modes": the per-application modes as a list with Edit and Delete,
// "Add mode" and "Done". Every change is saved at once; `changed` tells
// whether at least one save succeeded.

#include "ui/settings/dialogs/settings_dialog.hpp"
#include "util/json.hpp"

#include <filesystem>

class QVBoxLayout;

namespace loquanta::ui {

class ModesDialog : public SettingsDialog {
public:
    ModesDialog(QWidget* parent, std::filesystem::path path);
    bool changed() const { return changed_; }
    const util::Json& modes() const { return modes_; }

    static bool ask(QWidget* parent);

    void add_mode();
    void edit_mode(int index);
    void delete_mode(int index);

private:
    void save();
    void rebuild();

    std::filesystem::path path_;
    util::Json modes_ = util::Json::array();
    QWidget* list_;
    QVBoxLayout* list_column_;
    bool changed_ = false;
};

}  // namespace loquanta::ui
