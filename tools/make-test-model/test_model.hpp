#pragma once
// Writes complete CTranslate2-format Whisper model folders with seeded random
// weights: model.bin, config.json, tokenizer.json, vocabulary.json (or .txt)
// and preprocessor_config.json. The vocabulary and special tokens are the
// real ones, built from Whisper's BPE rank files (*.tiktoken), so the folders
// look exactly like downloaded models to everything but the weights.
//
// Weights are drawn from a normal distribution with standard deviation
// 1/sqrt(fan_in), so that every layer passes its input's information on: with
// a flat tiny scale every input would decode to the same tokens. The decoder
// is shaped so that greedy decodes of different audio differ, rarely repeat,
// and pass the log-probability and compression checks at temperature 0.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace loquanta::asr::testmodel {

struct Options {
    std::filesystem::path out;      // folder to create (or fill)
    std::string size = "micro";     // micro | tiny | base | small
    bool english_only = false;      // gpt2 vocabulary, no multilingual "" token
    std::string storage = "float32";  // float32 | float16 | int8 | int8_float16
    std::uint64_t seed = 0;
    // Added to the end-of-text logit, in units of the typical logit spread, so
    // that random decodes end sooner (0 = off; 3 ends most windows after a few
    // tokens, 4 at once).
    double eot_bias = 0.0;
    int n_mels = 80;
    bool vocabulary_txt = false;        // write vocabulary.txt (older conversions) instead of .json
    bool preprocessor_config = true;    // write preprocessor_config.json
    // Folder holding multilingual.tiktoken / gpt2.tiktoken (default: the project's tests/data).
    std::filesystem::path data_dir;
};

struct SizeSpec {
    std::string name;
    int d_model, encoder_layers, decoder_layers, heads;
};
// micro (d 64, 2+2 layers, 4 heads) and the real tiny, base and small sizes.
const std::vector<SizeSpec>& sizes();

// Writes the folder; throws asr::Error (or std::runtime_error) with a clear message.
void write_test_model(const Options& options);

// The default data folder (the source tree's tests/data), fixed at build time.
std::filesystem::path default_data_dir();

// Whisper's language codes in token order (99; the large-v3 family adds "yue").
const std::vector<std::string>& language_codes();

}  // namespace loquanta::asr::testmodel
