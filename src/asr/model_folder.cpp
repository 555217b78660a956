#include "asr/model_folder.hpp"

#include "asr/error.hpp"
#include "asr/folder_json.hpp"
#include "asr/transformers_folder.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace loquanta::asr {

namespace fs = std::filesystem;

std::optional<std::string> read_optional_file(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto r = util::read_file(path, limit);
    if (!r.data) throw Error(path.string() + ": cannot read: " + r.error);
    return std::move(*r.data);
}

util::Json parse_json_object(std::string_view text, const std::string& source) {
    auto parsed = util::parse_json(text);
    if (!parsed.value) throw Error(source + ": invalid JSON: " + parsed.error);
    if (!parsed.value->is_object()) throw Error(source + ": expected a JSON object");
    return std::move(*parsed.value);
}

namespace {

constexpr int kMaxFramesPerSecond = 400;

std::vector<std::int32_t> int_list(const util::Json& root, const char* key, const std::string& source) {
    std::vector<std::int32_t> out;
    const util::Json* list = util::find_member(root, key);
    if (!list || list->is_null()) return out;
    if (!list->is_array()) throw Error(source + ": \"" + key + "\" is not a list");
    for (std::size_t i = 0; i < list->size(); ++i) {
        const util::Json& v = (*list)[i];
        if (!v.is_number_integer() || v.get<std::int64_t>() < -1 || v.get<std::int64_t>() > kMaxTokenId)
            throw Error(source + ": \"" + key + "\"[" + std::to_string(i) + "] is not a token id");
        out.push_back(static_cast<std::int32_t>(v.get<std::int64_t>()));
    }
    return out;
}

}  // namespace

WhisperConfig parse_whisper_config(std::string_view text, const std::string& source) {
    const util::Json root = parse_json_object(text, source);
    WhisperConfig c;
    c.present = true;
    c.suppress_ids = int_list(root, "suppress_ids", source);
    c.suppress_ids_begin = int_list(root, "suppress_ids_begin", source);
    c.lang_ids = int_list(root, "lang_ids", source);
    if (const util::Json* heads = util::find_member(root, "alignment_heads"); heads && heads->is_array()) {
        for (std::size_t i = 0; i < heads->size(); ++i) {
            const util::Json& h = (*heads)[i];
            if (!h.is_array() || h.size() != 2 || !h[0].is_number_integer() || !h[1].is_number_integer())
                throw Error(source + ": \"alignment_heads\"[" + std::to_string(i) + "] is not a [layer, head] pair");
            c.alignment_heads.emplace_back(h[0].get<int>(), h[1].get<int>());
        }
    }
    if (auto eps = util::get_number(root, "layer_norm_epsilon")) {
        if (!(*eps > 0 && *eps < 1)) throw Error(source + ": \"layer_norm_epsilon\" is out of range");
        c.layer_norm_epsilon = *eps;
    }
    return c;
}

WhisperConfig read_whisper_config(const fs::path& path) {
    auto text = read_optional_file(path);
    if (!text) return {};
    return parse_whisper_config(*text, path.string());
}

PreprocessorConfig parse_preprocessor_config(std::string_view text, const std::string& source) {
    const util::Json root = parse_json_object(text, source);
    PreprocessorConfig p;
    p.present = true;
    auto take = [&](const char* key, int& field, int lo, int hi) {
        const util::Json* v = util::find_member(root, key);
        if (!v || v->is_null()) return;
        if (!v->is_number_integer() || v->get<std::int64_t>() < lo || v->get<std::int64_t>() > hi)
            throw Error(source + ": \"" + key + "\" must be an integer from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
        field = static_cast<int>(v->get<std::int64_t>());
    };
    // Real models use 80 or 128 bands, 16 kHz, a hop of 160 and a window of
    // 400 samples. The features of a whole recording are held at once, so the
    // bounds keep them within a few times what a real model needs.
    take("feature_size", p.feature_size, 1, 1024);
    take("sampling_rate", p.sampling_rate, 8000, 48000);
    take("hop_length", p.hop_length, 20, 4800);
    take("chunk_length", p.chunk_length, 1, 3600);
    take("n_fft", p.n_fft, 64, 4096);
    if (p.n_fft % 2 != 0) throw Error(source + ": \"n_fft\" must be even");
    if (p.sampling_rate / p.hop_length > kMaxFramesPerSecond)
        throw Error(source + ": \"hop_length\" " + std::to_string(p.hop_length) + " at \"sampling_rate\" " +
                    std::to_string(p.sampling_rate) + " gives more than " + std::to_string(kMaxFramesPerSecond) +
                    " feature frames a second (real models use 100)");
    return p;
}

PreprocessorConfig read_preprocessor_config(const fs::path& path) {
    auto text = read_optional_file(path);
    if (!text) return {};
    return parse_preprocessor_config(*text, path.string());
}

namespace {

std::int64_t count_layers(const ModelFile& model, const std::string& scope) {
    std::int64_t n = 0;
    while (true) {
        const std::string prefix = scope + "/layer_" + std::to_string(n) + "/";
        auto it = model.variables().lower_bound(prefix);
        if (it == model.variables().end() || it->first.compare(0, prefix.size(), prefix) != 0) break;
        ++n;
    }
    return n;
}

void require_shape(const ModelFile& model, const std::string& name, const Shape& expected) {
    const StorageView* v = model.find(name);
    if (!v) throw Error("variable " + name + " is missing from " + model.source());
    if (v->shape() != expected)
        throw Error("variable " + name + " has shape " + shape_string(v->shape()) + ", expected " +
                    shape_string(expected) + " (" + model.source() + ")");
    if (v->dtype() == DType::int8 || v->dtype() == DType::int16) {
        const std::string scale_name = name + "_scale";
        const StorageView* scale = model.find(scale_name);
        if (!scale) throw Error("variable " + name + " is stored as " + dtype_name(v->dtype()) + " but " + scale_name +
                                " is missing (" + model.source() + ")");
        const std::int64_t rows = expected.empty() ? 1 : expected[0];
        const bool per_row = scale->size() == rows;
        const bool per_tensor = scale->size() == 1;
        if (!is_float_dtype(scale->dtype()) || !(v->dtype() == DType::int8 ? per_row || per_tensor : per_tensor))
            throw Error("variable " + scale_name + " has shape " + shape_string(scale->shape()) + " and dtype " +
                        dtype_name(scale->dtype()) + ", expected float [" + std::to_string(rows) + "] (" +
                        model.source() + ")");
    } else if (!is_float_dtype(v->dtype())) {
        throw Error("variable " + name + " has dtype " + dtype_name(v->dtype()) + ", expected a float type (" +
                    model.source() + ")");
    }
}

const StorageView& require_rank(const ModelFile& model, const std::string& name, std::size_t rank) {
    const StorageView* v = model.find(name);
    if (!v) throw Error("variable " + name + " is missing from " + model.source());
    if (v->rank() != rank)
        throw Error("variable " + name + " has shape " + shape_string(v->shape()) + ", expected rank " +
                    std::to_string(rank) + " (" + model.source() + ")");
    return *v;
}

std::int64_t heads_of(const ModelFile& model, const std::string& name, std::int64_t d_model) {
    const std::int64_t heads = model.scalar_int(name, d_model / 64);
    if (heads <= 0 || d_model % heads != 0)
        throw Error("variable " + name + " = " + std::to_string(heads) + " does not divide d_model " +
                    std::to_string(d_model) + " (" + model.source() + ")");
    return heads;
}

}  // namespace

std::vector<std::pair<std::string, Shape>> whisper_variable_shapes(const WhisperDims& d) {
    std::vector<std::pair<std::string, Shape>> v;
    const std::int64_t m = d.d_model, f = d.ffn_dim;
    auto norm = [&](const std::string& scope) {
        v.push_back({scope + "/gamma", {m}});
        v.push_back({scope + "/beta", {m}});
    };
    auto linear = [&](const std::string& scope, std::int64_t out, std::int64_t in) {
        v.push_back({scope + "/weight", {out, in}});
        v.push_back({scope + "/bias", {out}});
    };
    auto ffn = [&](const std::string& scope) {
        norm(scope + "/layer_norm");
        linear(scope + "/linear_0", f, m);
        linear(scope + "/linear_1", m, f);
    };
    v.push_back({"encoder/conv1/weight", {m, d.n_mels, d.conv_kernel}});
    v.push_back({"encoder/conv1/bias", {m}});
    v.push_back({"encoder/conv2/weight", {m, m, d.conv_kernel}});
    v.push_back({"encoder/conv2/bias", {m}});
    v.push_back({"encoder/position_encodings/encodings", {d.max_source_positions, m}});
    for (std::int64_t i = 0; i < d.encoder_layers; ++i) {
        const std::string s = "encoder/layer_" + std::to_string(i);
        norm(s + "/self_attention/layer_norm");
        linear(s + "/self_attention/linear_0", 3 * m, m);
        linear(s + "/self_attention/linear_1", m, m);
        ffn(s + "/ffn");
    }
    norm("encoder/layer_norm");
    v.push_back({"decoder/embeddings/weight", {d.vocab_size, m}});
    v.push_back({"decoder/position_encodings/encodings", {d.max_target_positions, m}});
    for (std::int64_t i = 0; i < d.decoder_layers; ++i) {
        const std::string s = "decoder/layer_" + std::to_string(i);
        norm(s + "/self_attention/layer_norm");
        linear(s + "/self_attention/linear_0", 3 * m, m);
        linear(s + "/self_attention/linear_1", m, m);
        norm(s + "/attention/layer_norm");
        linear(s + "/attention/linear_0", m, m);
        linear(s + "/attention/linear_1", 2 * m, m);
        linear(s + "/attention/linear_2", m, m);
        ffn(s + "/ffn");
    }
    norm("decoder/layer_norm");
    std::sort(v.begin(), v.end());
    return v;
}

WhisperDims derive_whisper_dims(const ModelFile& model) {
    WhisperDims d;
    const StorageView& conv1 = require_rank(model, "encoder/conv1/weight", 3);
    d.d_model = conv1.dim(0);
    d.n_mels = conv1.dim(1);
    d.conv_kernel = conv1.dim(2);
    if (d.d_model <= 0 || d.n_mels <= 0 || d.conv_kernel != 3)
        throw Error("variable encoder/conv1/weight has shape " + shape_string(conv1.shape()) +
                    ", expected [d_model, n_mels, 3] (" + model.source() + ")");
    d.ffn_dim = require_rank(model, "encoder/layer_0/ffn/linear_0/weight", 2).dim(0);
    d.vocab_size = require_rank(model, "decoder/embeddings/weight", 2).dim(0);
    d.max_source_positions = require_rank(model, "encoder/position_encodings/encodings", 2).dim(0);
    d.max_target_positions = require_rank(model, "decoder/position_encodings/encodings", 2).dim(0);
    d.encoder_layers = count_layers(model, "encoder");
    d.decoder_layers = count_layers(model, "decoder");
    if (d.decoder_layers == 0) throw Error("variable decoder/layer_0/... is missing from " + model.source());
    d.encoder_heads = heads_of(model, "encoder/num_heads", d.d_model);
    d.decoder_heads = heads_of(model, "decoder/num_heads", d.d_model);
    const std::int64_t act = model.scalar_int("decoder/activation", model.spec_revision() >= 3 ? 3 : 1);
    if (act < 0 || act > 6) throw Error("variable decoder/activation has unknown value " + std::to_string(act));
    // Before revision 3 the id 1 ("GELU") meant the tanh approximation, which is what 1 means now too.
    d.decoder_activation = static_cast<Activation>(act);
    d.decoder_pre_norm = model.scalar_int("decoder/pre_norm", 1) != 0;
    if (model.scalar_int("decoder/scale_embeddings", 0) != 0 || model.scalar_int("decoder/alibi", 0) != 0)
        throw Error(model.source() + ": scaled embeddings and ALiBi are not used by Whisper and not supported");

    for (const auto& [name, shape] : whisper_variable_shapes(d)) require_shape(model, name, shape);
    if (model.has("decoder/projection/weight"))
        require_shape(model, "decoder/projection/weight", {d.vocab_size, d.d_model});
    return d;
}

void check_whisper_folder(const WhisperModelFolder& f, const std::string& config_source) {
    const WhisperDims& dims = f.dims;
    if (f.preprocessor.feature_size != dims.n_mels)
        throw Error((f.path / "preprocessor_config.json").string() + ": feature_size " +
                    std::to_string(f.preprocessor.feature_size) + " differs from the model's " +
                    std::to_string(dims.n_mels) + " mel bands (encoder/conv1/weight)");
    if (static_cast<std::int64_t>(f.vocabulary.size()) != dims.vocab_size)
        throw Error(f.path.string() + ": the vocabulary has " + std::to_string(f.vocabulary.size()) +
                    " tokens but decoder/embeddings/weight has " + std::to_string(dims.vocab_size) + " rows");
    const SpecialTokens& special = f.special;
    for (const std::int32_t id : {special.eot, special.sot, special.translate, special.transcribe, special.sot_prev,
                                  special.no_timestamps, special.timestamp_begin}) {
        if (id < 0 || id >= dims.vocab_size)
            throw Error((f.path / "tokenizer.json").string() + ": special token id " + std::to_string(id) +
                        " is outside the model's " + std::to_string(dims.vocab_size) + " tokens");
    }
    const WhisperConfig& config = f.config;
    for (const auto* list : {&config.suppress_ids, &config.suppress_ids_begin, &config.lang_ids})
        for (const std::int32_t id : *list)
            if (id >= dims.vocab_size)
                throw Error(config_source + ": token id " + std::to_string(id) + " is outside the model's " +
                            std::to_string(dims.vocab_size) + " tokens");
}

WhisperModelFolder read_whisper_folder(const fs::path& folder, const ModelFile::VariableHook& hook) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw Error(folder.string() + ": not a model folder");
    if (is_transformers_folder(folder)) return read_transformers_folder(folder, hook);
    ModelFile model = ModelFile::read(folder / "model.bin", hook);
    if (!model.spec_name().empty() && model.spec_name() != "WhisperSpec")
        throw Error((folder / "model.bin").string() + ": holds a " + model.spec_name() + ", not a Whisper model");
    WhisperDims dims = derive_whisper_dims(model);
    WhisperConfig config = read_whisper_config(folder / "config.json");
    PreprocessorConfig pre = read_preprocessor_config(folder / "preprocessor_config.json");
    Vocabulary vocabulary = Vocabulary::read_folder(folder);
    const fs::path tok_path = folder / "tokenizer.json";
    if (!fs::exists(tok_path, ec)) throw Error(tok_path.string() + ": missing (the model folder is incomplete)");
    Tokenizer tokenizer = Tokenizer::read_file(tok_path);
    SpecialTokens special = find_special_tokens(tokenizer);
    WhisperModelFolder f{folder,
                         FolderLayout::ctranslate2,
                         std::move(model),
                         dims,
                         std::move(config),
                         pre,
                         std::move(vocabulary),
                         std::move(tokenizer),
                         std::move(special),
                         std::nullopt};
    check_whisper_folder(f, (folder / "config.json").string());
    return f;
}

}  // namespace loquanta::asr
