/*
 * Backs the steps of using a model folder from disk: asking for it, checking it, copying it and
 * naming it. The default hooks open modal dialogs and so belong on the UI thread, while the check
 * and the copy touch no widget and can run on a worker. The check reports failure as text,
 * copy_model_folder throws, and try_copy_model_folder turns that exception into a result.
 */
#include "ui/model_folder/model_folder_import.hpp"

#include "asr/model_folder.hpp"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <stdexcept>

namespace loquanta::ui {

namespace fs = std::filesystem;

FolderImportHooks default_folder_import_hooks() {
    FolderImportHooks hooks;
    hooks.pick = [](QWidget* parent) -> std::optional<fs::path> {
        const QString dir = QFileDialog::getExistingDirectory(parent, "Choose a Whisper model folder");
        // The dialog gives an empty string when the user cancels.
        if (dir.isEmpty()) return std::nullopt;
        return fs::path(dir.toStdString());
    };
    hooks.choose_use = [](QWidget* parent, const fs::path& folder) -> std::optional<FolderUse> {
        QMessageBox box(parent);
        box.setObjectName("folder_use_dialog");
        box.setWindowTitle("Use a model folder");
        box.setText(QString("Use the model in %1 where it is, or copy it into Loquanta's models folder?")
                        .arg(QString::fromStdString(folder.string())));
        box.setInformativeText("A copy keeps working if the original folder is moved or deleted.");
        QPushButton* in_place = box.addButton("Use it where it is", QMessageBox::AcceptRole);
        in_place->setObjectName("use_in_place_button");
        QPushButton* copy = box.addButton("Copy it", QMessageBox::AcceptRole);
        copy->setObjectName("copy_folder_button");
        box.addButton(QMessageBox::Cancel);
        box.exec();
        // Both buttons have the accept role, so only the clicked pointer tells them apart; Cancel
        // or closing the box falls through to no choice.
        if (box.clickedButton() == in_place) return FolderUse::InPlace;
        if (box.clickedButton() == copy) return FolderUse::Copy;
        return std::nullopt;
    };
    return hooks;
}

std::string check_model_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return "the folder does not exist";
    try {
        // The same reader the recogniser loads with: what passes here loads there.
        asr::read_whisper_folder(folder);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the folder could not be read";
    }
}

fs::path copy_model_folder(const fs::path& folder, const fs::path& models_root) {
    const fs::path parent = models_root / "local";
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw std::runtime_error("cannot create " + parent.string() + ": " + ec.message());
    std::string name = folder.filename().string();
    // A trailing slash leaves filename() empty: "/models/tiny/" takes "tiny" from its parent path.
    if (name.empty()) name = folder.parent_path().filename().string();
    // A root folder has no name at all, and ".." would put the target outside the "local" folder.
    if (name.empty() || name == "." || name == "..") name = "model";
    fs::path target = parent / name;
    for (int n = 2; fs::exists(target, ec); ++n) target = parent / (name + "-" + std::to_string(n));
    try {
        fs::create_directory(target);
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink), end;
             it != end; ++it) {
            // The relative path is worked out from the text alone, so a linked file keeps its
            // place in the tree: "/m/tiny/a/b.json" under "/m/tiny" gives "a/b.json".
            const fs::path rel = it->path().lexically_relative(folder);
            // A directory is visited before its contents, so the parent exists when its files are
            // copied.
            if (it->is_directory()) fs::create_directories(target / rel);
            else if (it->is_regular_file()) fs::copy_file(it->path(), target / rel);  // follows links
        }
    } catch (const std::exception& e) {
        // Cleanup reports into ec rather than throwing, so the copy's own error is the one passed
        // on.
        fs::remove_all(target, ec);
        throw std::runtime_error(std::string("copying the model folder failed: ") + e.what());
    }
    return target;
}

FolderCopy try_copy_model_folder(const fs::path& folder, const fs::path& models_root) {
    FolderCopy out;
    try {
        out.copy = copy_model_folder(folder, models_root);
    } catch (const std::exception& e) {
        // The copy path stays empty here.
        out.error = e.what();
    }
    return out;
}

QString model_folder_label(const fs::path& folder) {
    fs::path f = folder;
    if (f.filename().empty()) f = f.parent_path();
    return "Model folder: " + QString::fromStdString(f.filename().string());
}

}  // namespace loquanta::ui
