#pragma once
// "Use a model folder…": a Whisper model the user already has on disk (no
// network needed), checked with the recogniser's own reader, and either used
// where it is or copied into the models folder first. The steps that need a
// person (choosing the folder, choosing in place or copy) are hooks, so the
// views are tested without native dialogs.

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace loquanta::ui {

enum class FolderUse { InPlace, Copy };

struct FolderImportHooks {
    // Asks for a folder; nothing when the user cancels. Default: the system's folder dialog.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> pick;
    // Asks whether to use it in place or copy it; nothing when the user cancels.
    std::function<std::optional<FolderUse>(QWidget* parent, const std::filesystem::path& folder)> choose_use;
};
FolderImportHooks default_folder_import_hooks();

// Reads the folder as the recogniser would load it; empty when it is a
// usable model, else the reason in words. Slow for a large model: not on
// the UI thread.
std::string check_model_folder(const std::filesystem::path& folder);

// Copies the folder's regular files (links followed) into
// <models_root>/local/<folder name>, or <name>-2, -3... when that is taken;
// a copy that fails is removed. Returns the copy. Throws std::runtime_error.
std::filesystem::path copy_model_folder(const std::filesystem::path& folder, const std::filesystem::path& models_root);

// The same as a result: the copy, or the reason it failed (for worker threads).
struct FolderCopy {
    std::filesystem::path copy;
    std::string error;  // empty on success
};
FolderCopy try_copy_model_folder(const std::filesystem::path& folder, const std::filesystem::path& models_root);

// The name a folder model is listed under ("Model folder: whisper-tiny").
QString model_folder_label(const std::filesystem::path& folder);

}  // namespace loquanta::ui
