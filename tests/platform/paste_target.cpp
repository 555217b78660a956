// A window that receives pasted text, for the clipboard and paste tests.
//   loquanta_paste_target TITLE OUTPUT [--offer TEXT PNG_FILE]
// Whatever arrives in its text box is written to OUTPUT (replaced whole on
// every change). OUTPUT.ready appears once the window is shown and exposed,
// OUTPUT.focus once its text box holds the keyboard focus. With --offer it
// also owns the clipboard with TEXT and the bytes of PNG_FILE as image/png,
// as an application that copied a picture with a caption would, and writes
// OUTPUT.offered once it does.

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QFile>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

void write_file(const QString& path, const QByteArray& data) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(data);
        file.commit();
    }
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool offer = argc == 6 && QByteArray(argv[3]) == "--offer";
    if (argc != 3 && !offer) {
        std::fprintf(stderr, "usage: loquanta_paste_target TITLE OUTPUT [--offer TEXT PNG_FILE]\n");
        return 2;
    }
    const QString title = QString::fromUtf8(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);

    QPlainTextEdit edit;
    edit.setWindowTitle(title);
    edit.resize(480, 240);
    QObject::connect(&edit, &QPlainTextEdit::textChanged,
                     [&] { write_file(output, edit.toPlainText().toUtf8()); });
    QObject::connect(&app, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        if (now == &edit && !QFile::exists(output + ".focus")) write_file(output + ".focus", "focus\n");
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();

    if (offer) {
        QFile png(QString::fromLocal8Bit(argv[5]));
        if (!png.open(QIODevice::ReadOnly)) return 2;
        auto* data = new QMimeData;  // the clipboard takes ownership
        data->setText(QString::fromUtf8(argv[4]));
        data->setData("image/png", png.readAll());
        QGuiApplication::clipboard()->setMimeData(data);
        write_file(output + ".offered", "offered\n");
    }

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (edit.windowHandle() && edit.windowHandle()->isExposed()) {
            write_file(output + ".ready", "ready\n");
            ready.stop();
        }
    });
    ready.start(20);
    return app.exec();
}
