#pragma once
// A Whisper checkpoint in the Hugging Face Transformers layout, the form the
// original models are published in: config.json (model_type "whisper"),
// generation_config.json, preprocessor_config.json, tokenizer.json (or
// vocab.json + merges.txt + added_tokens.json) and the weights in
// model.safetensors, or sharded through model.safetensors.index.json.
//
// The weights are mapped onto the variables of a CTranslate2 conversion, so
// both layouts run on the same network code: the separate query, key and
// value projections are fused (the key projection has no bias, so its part
// of the fused bias is zero), and the output projection is the token
// embedding. Each variable is handed to the loader's hook as it is built,
// straight from the memory-mapped file, and the file's pages are dropped
// after it: no copy of a weight in its stored type outlives its conversion.

#include "asr/model_folder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loquanta::asr {

// config.json of a Transformers Whisper checkpoint: what the network needs.
struct TransformersWhisperConfig {
    std::int64_t d_model = 0;
    std::int64_t encoder_layers = 0;
    std::int64_t decoder_layers = 0;
    std::int64_t encoder_heads = 0;
    std::int64_t decoder_heads = 0;
    std::int64_t ffn_dim = 0;  // encoder_ffn_dim (decoder_ffn_dim must equal it)
    std::int64_t n_mels = 0;
    std::int64_t vocab_size = 0;
    std::int64_t max_source_positions = 0;
    std::int64_t max_target_positions = 0;
    Activation activation = Activation::gelu;
    // Older checkpoints keep these here instead of in generation_config.json.
    std::vector<std::int32_t> suppress_tokens;
    std::vector<std::int32_t> begin_suppress_tokens;
};
TransformersWhisperConfig parse_transformers_whisper_config(std::string_view text, const std::string& source);

// generation_config.json: the checkpoint's own decoding settings.
struct GenerationConfig {
    std::optional<std::vector<std::int32_t>> suppress_tokens;
    std::optional<std::vector<std::int32_t>> begin_suppress_tokens;
    std::optional<std::vector<std::pair<int, int>>> alignment_heads;
    std::vector<std::pair<std::string, std::int32_t>> lang_to_id;   // "<|en|>" -> id
    std::vector<std::pair<std::string, std::int32_t>> task_to_id;   // "transcribe" -> id
    std::optional<std::int32_t> no_timestamps_token_id;
    std::optional<std::int32_t> decoder_start_token_id;
    std::optional<bool> is_multilingual;
    bool present = false;
};
GenerationConfig parse_generation_config(std::string_view text, const std::string& source);

// True when the folder holds a Transformers Whisper checkpoint in safetensors
// and no CTranslate2 model.bin.
bool is_transformers_folder(const std::filesystem::path& folder);

// Reads and cross-checks the folder; `hook` sees every variable as it is
// built (as for model.bin). Throws Error naming the file and tensor.
WhisperModelFolder read_transformers_folder(const std::filesystem::path& folder,
                                            const ModelFile::VariableHook& hook = {});

}  // namespace loquanta::asr
