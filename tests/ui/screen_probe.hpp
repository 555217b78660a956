#pragma once
// Looking at the rig's screen itself: grabs, PNG artefacts in
// $LOQUANTA_ARTIFACT_DIR, and colour comparisons that allow for anti-aliasing.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace loquanta::test {

inline QImage grab_screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

// The screen colour at a point of a widget.
inline QColor screen_colour(QWidget* w, QPoint local) { return grab_screen().pixelColor(w->mapToGlobal(local)); }

// Saves what the screen shows of a top-level window, frame included.
inline void save(QWidget* top, const QString& name) {
    const QString dir = qEnvironmentVariable("LOQUANTA_ARTIFACT_DIR", QDir::tempPath() + "/loquanta-ui");
    QDir().mkpath(dir);
    QVERIFY(grab_screen().copy(top->frameGeometry()).save(dir + "/" + name + ".png"));
}

// Whether the colour is within a small distance of the expected one (anti-aliasing aside).
inline bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 && std::abs(a.blue() - b.blue()) <= 6;
}

}  // namespace loquanta::test
