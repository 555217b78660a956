#include "ui/file_transcriber/file_dialogs.hpp"

#include <QFileDialog>

namespace loquanta::ui {

namespace {

QString filter_text(const QList<FileType>& types) {
    QStringList parts;
    for (const FileType& t : types) parts << QString("%1 (%2)").arg(t.label, t.pattern);
    return parts.join(";;");
}

class QtFileDialogs final : public FileDialogs {
public:
    QStringList open_files(QWidget* parent, const QString& title, const QString& folder,
                           const QList<FileType>& types) override {
        return QFileDialog::getOpenFileNames(parent, title, folder, filter_text(types));
    }
    QString save_file(QWidget* parent, const QString& title, const QString& initial, const QString& default_extension,
                      const QList<FileType>& types) override {
        QFileDialog dialog(parent, title, initial, filter_text(types));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(default_extension.startsWith('.') ? default_extension.mid(1) : default_extension);
        dialog.selectFile(initial);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        return dialog.selectedFiles().first();
    }
};

}  // namespace

std::shared_ptr<FileDialogs> make_qt_file_dialogs() { return std::make_shared<QtFileDialogs>(); }

}  // namespace loquanta::ui
