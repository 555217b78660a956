#pragma once
// The platform's open-files and save-file dialogs as the file transcriber
// uses them; tests give the view a scripted implementation.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace loquanta::ui {

// One entry of a dialog's type list: ("Audio / video", "*.mp3 *.wav").
struct FileType {
    QString label;
    QString pattern;
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen files; empty when the dialog was cancelled or failed. The
    // dialog opens in `folder`.
    virtual QStringList open_files(QWidget* parent, const QString& title, const QString& folder,
                                   const QList<FileType>& types) = 0;
    // The chosen path; empty when cancelled. `initial` is the proposed path.
    virtual QString save_file(QWidget* parent, const QString& title, const QString& initial,
                              const QString& default_extension, const QList<FileType>& types) = 0;
};

std::shared_ptr<FileDialogs> make_qt_file_dialogs();

}  // namespace loquanta::ui
