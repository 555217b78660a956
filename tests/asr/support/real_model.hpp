#pragma once
// The real Whisper checkpoint that tests recognise speech with: the smallest
// multilingual original checkpoint, fetched once per test run by the
// "real_whisper_model" CTest fixture (fetch-real-model) into the build
// tree's own hub cache through the product's own download code.
//
// A test that needs it calls LOQUANTA_REQUIRE_REAL_MODEL(folder): without a
// complete snapshot (the hub could not be reached) it is skipped with the
// reason when run by hand, and fails in CI (CI=true).

#include "support/rig.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::test {

inline constexpr const char* kRealModelRepo = "openai/whisper-tiny";

// LOQUANTA_REAL_MODEL_CACHE, else the build tree's "hub-cache" folder.
std::filesystem::path real_model_cache();
// Downloads the checkpoint with the product's download code (only the files
// the recogniser reads, each verified against its published size and hash)
// unless the cache holds it complete; returns the snapshot folder. Throws
// std::runtime_error.
std::filesystem::path fetch_real_model();
// The complete snapshot in the cache, or none with `reason` saying why.
std::optional<std::filesystem::path> real_model_folder(std::string& reason);

// Words of a transcript after the usual normalisation: lower case,
// punctuation dropped (apostrophes inside words kept).
std::vector<std::string> normalised_words(const std::string& text);
// Substitutions + insertions + deletions between the normalised word lists.
int word_errors(const std::string& reference, const std::string& hypothesis);
// word_errors / reference words.
double word_error_rate(const std::string& reference, const std::string& hypothesis);

inline constexpr const char* kJfkText =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

}  // namespace loquanta::test

#define LOQUANTA_REQUIRE_REAL_MODEL(folder)                                          \
    std::filesystem::path folder;                                                   \
    do {                                                                            \
        std::string reason_;                                                        \
        auto found_ = ::loquanta::test::real_model_folder(reason_);                 \
        if (!found_) {                                                              \
            if (::loquanta::test::in_ci()) {                                        \
                FAIL() << reason_;                                                  \
            } else {                                                                \
                GTEST_SKIP() << reason_;                                            \
            }                                                                       \
        }                                                                           \
        folder = *found_;                                                           \
    } while (0)
