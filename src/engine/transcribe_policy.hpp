#pragma once
// The language and task policy shared by every recognition call site (batch
// dictation, warm-up, streaming, file transcription).

#include "core/config.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace loquanta::engine {

struct RecognitionOptions {
    std::optional<std::string> language;  // none: automatic detection
    std::string task;                     // "transcribe" or "translate"
};

// The two options the configuration asks for.
RecognitionOptions transcribe_kwargs(const core::Config& cfg);

bool is_english_only_model(const util::Json& name);
// (valid, warning); "translate" is invalid on an English-only model.
std::pair<bool, std::optional<std::string>> validate_task_for_model(const util::Json& model_name,
                                                                    const std::string& task);
// The options with an invalid task replaced by "transcribe"; `warning` receives the reason.
RecognitionOptions validated_kwargs(const core::Config& cfg, std::string* warning = nullptr);

// Whether a failure looks like the GPU's (CUDA, cuBLAS, cuDNN, memory, device).
bool _is_cuda_error(const std::exception& error);
bool _is_cuda_error_text(const std::string& text);

}  // namespace loquanta::engine
