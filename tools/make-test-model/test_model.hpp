#pragma once
// Writes complete Whisper model folders with seeded random weights, in the
// CTranslate2 layout (model.bin, config.json, tokenizer.json, vocabulary.json
// or .txt, preprocessor_config.json) or in the Transformers layout of the
// original checkpoints (config.json, generation_config.json, tokenizer.json,
// preprocessor_config.json, model.safetensors or shards with their index).
// Both layouts of one seed hold the same weights. The vocabulary and special tokens are the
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
    std::string storage = "float32";  // float32 | float16 | bfloat16 | int8 | int8_float16 (int8: CTranslate2 only)
    std::string layout = "ctranslate2";  // ctranslate2 | transformers
    int shards = 1;                      // transformers: >1 splits the weights over that many files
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

// One tensor of a safetensors file: its name, dtype ("F32", "F16", "BF16",
// or any text for crafted files), shape and raw little-endian bytes.
struct SafetensorsEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
};
// The bytes of a safetensors file holding the entries in order (header padded
// to 8 bytes, metadata {"format": "pt"}).
std::string safetensors_image(const std::vector<SafetensorsEntry>& entries);

// Writes the folder; throws asr::Error (or std::runtime_error) with a clear message.
void write_test_model(const Options& options);

// The default data folder (the source tree's tests/data), fixed at build time.
std::filesystem::path default_data_dir();

// Whisper's language codes in token order (99; the large-v3 family adds "yue").
const std::vector<std::string>& language_codes();

}  // namespace loquanta::asr::testmodel
