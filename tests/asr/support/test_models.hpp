#pragma once
// Random Whisper model folders for tests, written once per test process by
// the test-model generator into a temporary folder that is removed at exit.

#include <cstdint>
#include <filesystem>
#include <string>

namespace loquanta::test {

struct TestModelSpec {
    std::string size = "micro";
    std::string storage = "float32";  // float32 | float16 | bfloat16 | int8 | int8_float16
    std::string layout = "ctranslate2";  // ctranslate2 | transformers
    int shards = 1;                      // transformers: weights spread over this many files
    bool english_only = false;
    std::uint64_t seed = 1;
    double eot_bias = 0.0;
    bool vocabulary_txt = false;
};

// The folder of a model with these settings (generated on first use).
const std::filesystem::path& test_model(const TestModelSpec& spec = {});

// The project's tests/data folder (tiktoken ranks, audio, licences).
std::filesystem::path test_data_dir();

}  // namespace loquanta::test
