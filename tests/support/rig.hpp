#pragma once
// Access to the test rig (tests/rig/start): a test that needs a rig piece calls
// LOQUANTA_REQUIRE_RIG("keyring"). Without the piece the test is skipped with
// the reason when run by hand, and fails in CI (CI=true), where the rig must exist.

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace loquanta::test {

// The value the rig exported for `piece` (LOQUANTA_RIG_<PIECE>), if it is up.
std::optional<std::string> rig_value(const std::string& piece);
bool in_ci();
std::string rig_missing_reason(const std::string& piece);

}  // namespace loquanta::test

#define LOQUANTA_REQUIRE_RIG(piece)                                                   \
    do {                                                                              \
        if (!::loquanta::test::rig_value(piece)) {                                 \
            if (::loquanta::test::in_ci()) {                                       \
                FAIL() << ::loquanta::test::rig_missing_reason(piece);             \
            } else {                                                                  \
                GTEST_SKIP() << ::loquanta::test::rig_missing_reason(piece);       \
            }                                                                         \
        }                                                                             \
    } while (0)
