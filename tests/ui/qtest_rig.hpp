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
