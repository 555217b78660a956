#pragma once
// A Whisper model folder, read and cross-checked: a CTranslate2 conversion
// (model.bin, config.json, vocabulary.json|txt, tokenizer.json and the
// optional preprocessor_config.json), or an original Transformers checkpoint
// mapped onto the same variables (transformers_folder.hpp). All model dimensions are
// derived from the tensors; every variable the network needs is checked for
// presence and shape, so a broken folder fails at load with a message such as
// "variable encoder/layer_3/ffn/linear_0/weight has shape [..], expected [..]".

#include "asr/model_file.hpp"
#include "asr/tokenizer.hpp"
#include "asr/vocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::asr {

// config.json of a Whisper conversion.
struct WhisperConfig {
    std::vector<std::int32_t> suppress_ids;        // generation_config suppress_tokens
    std::vector<std::int32_t> suppress_ids_begin;  // begin_suppress_tokens (space and eot)
    std::vector<std::int32_t> lang_ids;            // language token ids, sorted
    std::vector<std::pair<int, int>> alignment_heads;
    std::optional<double> layer_norm_epsilon;
    bool present = false;  // false when the folder has no config.json (all lists empty)
};
WhisperConfig read_whisper_config(const std::filesystem::path& config_json);  // absent file -> defaults
WhisperConfig parse_whisper_config(std::string_view text, const std::string& source);

// preprocessor_config.json: front-end settings; absent file -> these defaults.
struct PreprocessorConfig {
    int feature_size = 80;  // mel bands
    int sampling_rate = 16000;
    int hop_length = 160;
    int chunk_length = 30;  // seconds per window
    int n_fft = 400;
    bool present = false;
};
PreprocessorConfig read_preprocessor_config(const std::filesystem::path& path);
PreprocessorConfig parse_preprocessor_config(std::string_view text, const std::string& source);

// Decoder activation ids as stored in "decoder/activation".
enum class Activation : int { relu = 0, gelu_tanh = 1, swish = 2, gelu = 3, gelu_sigmoid = 4, tanh = 5, sigmoid = 6 };

struct WhisperDims {
    std::int64_t d_model = 0;           // conv1 output channels
    std::int64_t n_mels = 0;            // conv1 input channels
    std::int64_t conv_kernel = 3;
    std::int64_t encoder_layers = 0;
    std::int64_t decoder_layers = 0;
    std::int64_t encoder_heads = 0;     // encoder/num_heads (default d_model / 64)
    std::int64_t decoder_heads = 0;     // decoder/num_heads (default d_model / 64)
    std::int64_t ffn_dim = 0;           // fc1 output size (4 * d_model)
    std::int64_t vocab_size = 0;        // embedding rows
    std::int64_t max_source_positions = 0;  // encoder position rows (1500)
    std::int64_t max_target_positions = 0;  // decoder position rows (448)
    Activation decoder_activation = Activation::gelu;
    bool decoder_pre_norm = true;
};

// Derives the dimensions and checks that every variable of the network is
// present with its shape (int8/int16 variables must have their scales).
WhisperDims derive_whisper_dims(const ModelFile& model);

// The variables a Whisper model.bin holds (besides scalars and the projection
// alias), with their shapes, in sorted order. The generator writes exactly these.
std::vector<std::pair<std::string, Shape>> whisper_variable_shapes(const WhisperDims& dims);

enum class FolderLayout { ctranslate2, transformers };

struct WhisperModelFolder {
    std::filesystem::path path;
    FolderLayout layout = FolderLayout::ctranslate2;
    ModelFile model;
    WhisperDims dims;
    WhisperConfig config;
    PreprocessorConfig preprocessor;
    Vocabulary vocabulary;
    Tokenizer tokenizer;
    SpecialTokens special;
    // What suppress_tokens -1 stands for when the checkpoint's own generation
    // config lists it; none: the tokenizer's non-speech symbols.
    std::optional<std::vector<std::int32_t>> non_speech;
};

// Cross-checks what both layouts share: mel bands against the preprocessor
// config, special tokens and configured ids inside the vocabulary.
// `config_source` names the file the configured ids came from.
void check_whisper_folder(const WhisperModelFolder& folder, const std::string& config_source);

// Reads and cross-checks a whole folder of either layout (a Transformers
// checkpoint when it has safetensors weights and no model.bin) (vocabulary size against the
// embedding, mel bands against conv1, special tokens inside the vocabulary).
// Throws Error naming the file and what is wrong.
// `hook` sees every variable of model.bin as it is read (ModelFile::read).
WhisperModelFolder read_whisper_folder(const std::filesystem::path& folder, const ModelFile::VariableHook& hook = {});

}  // namespace loquanta::asr
