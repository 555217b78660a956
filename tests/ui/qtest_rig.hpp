#pragma once
// The rig check for QTest cases: skipped with the reason by hand, failed in CI.

#include "support/rig.hpp"

#include <QTest>

#define LOQUANTA_QREQUIRE_RIG(piece)                                                              \
    do {                                                                                          \
        if (!::loquanta::test::rig_value(piece)) {                                                \
            const std::string why = ::loquanta::test::rig_missing_reason(piece);                  \
            if (::loquanta::test::in_ci()) QFAIL(why.c_str());                                    \
            else QSKIP(why.c_str());                                                              \
        }                                                                                         \
    } while (0)

// Screen tests draw on the rig's X display; without one they start offscreen
// and their initTestCase skips (or fails in CI). Call before QApplication.
namespace loquanta::test {
inline void use_rig_display() {
    if (auto display = ::loquanta::test::rig_value("x11_display")) {
        qputenv("DISPLAY", display->c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}
}  // namespace loquanta::test
