#include "engine/transcribe_policy.hpp"

#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <cstring>

namespace loquanta::engine {

RecognitionOptions transcribe_kwargs(const core::Config& cfg) {
    RecognitionOptions options;
    const util::Json language = cfg.get("language");
    if (language.is_string()) {
        const std::string trimmed = util::strip(language.get<std::string>());
        if (!trimmed.empty() && util::to_lower(trimmed) != "auto") options.language = trimmed;
    }
    options.task = cfg.get_bool("translate_to_english", false) ? "translate" : "transcribe";
    return options;
}

bool is_english_only_model(const util::Json& name) {
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) return false;
    const std::string n = util::to_lower(util::strip(name.get<std::string>()));
    return n.find(".en") != std::string::npos || n.find("distil-large-v3") != std::string::npos;
}

std::pair<bool, std::optional<std::string>> validate_task_for_model(const util::Json& model_name,
                                                                    const std::string& task) {
    if (task != "translate" || !is_english_only_model(model_name)) return {true, std::nullopt};
    return {false, util::pyformat("Model %r is English-only and cannot translate to English. Switch to a "
                                  "multilingual model (e.g. small, medium, large-v3) to use translate-to-English.",
                                  model_name)};
}

RecognitionOptions validated_kwargs(const core::Config& cfg, std::string* warning) {
    RecognitionOptions options = transcribe_kwargs(cfg);
    auto [valid, reason] = validate_task_for_model(cfg.get("model"), options.task);
    if (!valid) {
        options.task = "transcribe";
        if (warning && reason) *warning = *reason;
    }
    return options;
}

bool _is_cuda_error_text(const std::string& text) {
    std::string lower = util::to_lower(text);
    // The system's own errors that name a "device" say nothing about the GPU.
    for (const char* os_error : {"no space left on device", "no such device", "inappropriate ioctl for device",
                                 "device or resource busy"}) {
        for (std::size_t at; (at = lower.find(os_error)) != std::string::npos;) lower.erase(at, std::strlen(os_error));
    }
    for (const char* marker : {"cuda", "cublas", "cudnn", "out of memory", "gpu", "device"})
        if (lower.find(marker) != std::string::npos) return true;
    return false;
}

bool _is_cuda_error(const std::exception& error) { return _is_cuda_error_text(error.what()); }

}  // namespace loquanta::engine
