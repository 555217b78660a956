#pragma once
// The rig check for QTest cases: skipped with the reason by hand, failed in CI.

#include "support/rig.hpp"

#include <QTest>
#include <QtGlobal>

namespace loquanta::test {

// Points Qt at the rig's X display; without one, at the offscreen platform
// (the test's initTestCase then skips, or fails in CI). Before QApplication.
inline void use_rig_display() {
    if (auto display = rig_value("x11_display")) {
        qputenv("DISPLAY", display->c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

}  // namespace loquanta::test

#define LOQUANTA_QREQUIRE_RIG(piece)                                                              \
    do {                                                                                          \
        if (!::loquanta::test::rig_value(piece)) {                                                \
            const std::string why = ::loquanta::test::rig_missing_reason(piece);                  \
            if (::loquanta::test::in_ci()) QFAIL(why.c_str());                                    \
            else QSKIP(why.c_str());                                                              \
        }                                                                                         \
    } while (0)
