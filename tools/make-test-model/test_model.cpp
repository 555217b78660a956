/*
 * Generates a complete Whisper model folder from a rank file and a seed. write_test_model() drives
 * it: after checking the options it has build_tokens() turn the ranks into a vocabulary and a
 * tokenizer.json, and parses that JSON again to learn the special token ids. It then fills the
 * model's variables from one seeded generator, converting each to the requested storage as it is
 * added. Since the variables share that generator, the order of draws is part of the result: an
 * extra or moved draw changes the weights that follow it. The finished model goes out either as
 * model.bin with its side files or, renamed and split, as safetensors.
 */
#include "test_model.hpp"

#include "asr/error.hpp"
#include "asr/model_file.hpp"
#include "asr/model_folder.hpp"
#include "asr/storage.hpp"
#include "asr/tokenizer.hpp"
#include "asr/vocabulary.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <unordered_map>
#include <utility>

#ifndef LOQUANTA_TEST_DATA_DIR
// The build may define this folder; default_data_dir() returns it when the options name none.
#define LOQUANTA_TEST_DATA_DIR ""
#endif

namespace loquanta::asr::testmodel {

namespace fs = std::filesystem;

namespace {

// Scales of the random weights. Linear and conv weights use 1/sqrt(fan_in), so
// activations keep unit size through every layer. Four choices keep decodes
// dependent on the audio rather than repeating one token, while float16 and
// int8 copies of a model still decode the same tokens (measured on micro models:
// float16 equal on every clip tried, int8 greedy prefixes mostly equal):
// - token embeddings are small (kEmbeddingScale / sqrt(d) per element), so the
//   residual stream is carried by the layers, not by the input token (with tied
//   embeddings a large one makes the model predict its own input again);
// - attention scores are sharpened by kAttentionSharpness (query and key rows
//   scaled up), so attention picks positions instead of averaging all of them
//   (sharper still makes tokens flip under float16 rounding);
// - decoder positions are as large as the layers' outputs, so each step queries
//   the audio differently (small ones let every step repeat the last);
// - the final layer norm's gamma restores a logit spread of kLogitSpread, so the
//   top token is usually clearly ahead, as with a trained model.
constexpr double kEmbeddingScale = 0.4;
// The factor on the attention scores, not on each matrix: in self-attention the query and key rows
// each get its square root.
constexpr double kAttentionSharpness = 2.0;
// Divided by kEmbeddingScale to get the final norm's gamma: 8 / 0.4 = 20.
constexpr double kLogitSpread = 8.0;
constexpr double kDecoderPositionStd = 1.0;
// Applies to the biases of linear and conv layers; the key parts of fused projections are zeroed
// afterwards.
constexpr double kBiasStd = 0.05;
constexpr double kNormStd = 0.05;  // gamma = 1 + noise, beta = noise
// The end-of-text push: one unit direction is removed from every embedding and
// given to end-of-text alone; the final norm's beta has kEotOffset (times gamma)
// along it, so the end-of-text logit rises by eot_bias spreads on average.
constexpr double kEotOffset = 3.0;

// splitmix64: small, fast and the same on every platform (unlike std::normal_distribution).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // The state moves by a fixed odd step and the output is a scrambled copy of it, with unsigned
    // arithmetic wrapping around by design.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uses the top 53 bits, as many as a double holds exactly. The added half keeps the result
    // above zero, so the logarithm in normal() stays finite.
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    // The Box-Muller method: two uniform numbers give two independent normal ones, and the second
    // is kept for the next call. The two uniform() calls stand in separate statements because
    // their order within one expression would be up to the compiler, and the same seed could then
    // give different weights.
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        const double r = std::sqrt(-2.0 * std::log(uniform()));
        const double a = 2.0 * std::numbers::pi * uniform();
        spare_ = r * std::sin(a);
        has_spare_ = true;
        return r * std::cos(a);
    }

private:
    std::uint64_t state_;
    // The unused half of the last pair, valid while has_spare_ is set.
    double spare_ = 0;
    bool has_spare_ = false;
};

// Collects 6 bits per character and emits a byte once 8 are there. For "IQ==" the values 8 and 16
// make 528 in 12 bits; 528 >> 4 = 33 is '!', and the remaining 4 bits are padding and get dropped.
// `where` goes into the error for a character outside the alphabet.
std::string base64_decode(std::string_view in, const std::string& where) {
    auto value = [&](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        throw Error(where + ": invalid base64");
    };
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : in) {
        if (c == '=') break;
        // Old bits are never cleared: they shift out of the top, and the mask below hides those
        // already emitted.
        acc = (acc << 6) | static_cast<std::uint32_t>(value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// "<base64 token> <rank>" per line; ranks must be 0..n-1.
std::vector<std::string> read_tiktoken(const fs::path& path) {
    auto r = util::read_file(path, 16u << 20);
    if (!r.data) throw Error(path.string() + ": cannot read: " + r.error);
    std::vector<std::string> tokens;
    std::string_view text(*r.data);
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still read: substr() took the whole rest, and the empty
        // view ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        // Blank lines are skipped but counted, so error messages give the file's real line number.
        if (line.empty()) continue;
        const std::size_t sp = line.find(' ');
        const std::string where = path.string() + ":" + std::to_string(line_no);
        if (sp == std::string_view::npos) throw Error(where + ": expected \"<token> <rank>\"");
        const std::size_t rank = std::stoul(std::string(line.substr(sp + 1)));
        // Makes a token's index its rank, which derive_merges() and the token ids rely on. Gaps,
        // repeats and reordered lines are all refused here.
        if (rank != tokens.size()) throw Error(where + ": ranks are not consecutive");
        tokens.push_back(base64_decode(line.substr(0, sp), where));
    }
    // A byte-level vocabulary needs a token for each of the 256 byte values, or some text could
    // not be encoded.
    if (tokens.size() < 256) throw Error(path.string() + ": too few ranks for a byte-level vocabulary");
    return tokens;
}

// Recovers the merge list from the ranks: a token of rank r is the merge of
// the two parts that BPE with the lower ranks leaves of its bytes.
std::vector<std::pair<std::string, std::string>> derive_merges(const std::vector<std::string>& tokens) {
    std::unordered_map<std::string, std::size_t> rank;
    // Keyed by raw bytes, so that joined parts can be looked up directly.
    for (std::size_t i = 0; i < tokens.size(); ++i) rank.emplace(tokens[i], i);
    std::vector<std::pair<std::string, std::string>> merges;
    for (std::size_t r = 0; r < tokens.size(); ++r) {
        const std::string& token = tokens[r];
        // Single bytes are the starting alphabet and result from no merge.
        if (token.size() < 2) continue;
        std::vector<std::string> parts;
        for (const char c : token) parts.emplace_back(1, c);
        // Replays BPE on the token's bytes until two parts are left. With "ab" at rank 300 and
        // "abc" at 400, the parts a, b, c become ab, c, and that pair is the merge for "abc". A
        // two-byte token skips the loop, as its bytes are already the pair.
        while (parts.size() > 2) {
            std::size_t best = parts.size();
            // Starting at r admits just merges learned before this token; otherwise the token
            // could be found as a merge of itself. The strict comparison below prefers the
            // leftmost pair when ranks are equal.
            std::size_t best_rank = r;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
                auto it = rank.find(parts[i] + parts[i + 1]);
                if (it != rank.end() && it->second < best_rank) {
                    best_rank = it->second;
                    best = i;
                }
            }
            // No pair has a lower rank, so the token can't be reduced further and the check after
            // the loop rejects it.
            if (best == parts.size()) break;
            parts[best] += parts[best + 1];
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        }
        if (parts.size() != 2) throw Error("the rank file's token " + std::to_string(r) + " is not a merge of two tokens");
        // Uses the same text form as the vocabulary entries, so that both halves of a merge can be
        // found there.
        merges.emplace_back(bytes_to_token_text(parts[0]), bytes_to_token_text(parts[1]));
    }
    return merges;
}

// One step is 0.02 s: index 1 gives <|0.02|> and index 1500 gives <|30.00|>.
std::string format_timestamp(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
    return buf;
}

struct TokenSet {
    std::vector<std::string> vocabulary;  // all tokens by id (byte-level text, then specials, then timestamps)
    // The number of ordinary tokens and thus the id of the first special one.
    std::size_t n_bpe = 0;
    std::int32_t eot = 0;
    std::string tokenizer_json;
};

TokenSet build_tokens(const fs::path& data_dir, bool english_only) {
    // The language choice changes just the rank file here; the special tokens that follow are the
    // same for both.
    const fs::path rank_file = data_dir / (english_only ? "gpt2.tiktoken" : "multilingual.tiktoken");
    const std::vector<std::string> ranks = read_tiktoken(rank_file);
    TokenSet set;
    set.n_bpe = ranks.size();
    for (const auto& t : ranks) set.vocabulary.push_back(bytes_to_token_text(t));
    // End-of-text is the first special token, so its id is the number of ranks. This holds only
    // while it stays at the front of the list below.
    set.eot = static_cast<std::int32_t>(ranks.size());
    // A token's position in this list decides its id, n_bpe plus the index: reordering or
    // inserting entries renumbers those behind them.
    std::vector<std::string> specials = {"<|endoftext|>", "<|startoftranscript|>"};
    for (const auto& code : language_codes()) specials.push_back("<|" + code + "|>");
    for (const char* s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nocaptions|>",
                          "<|notimestamps|>"})
        specials.emplace_back(s);
    // The bound is inclusive, which makes 1501 timestamps from 0.00 to 30.00 s.
    for (int i = 0; i <= 1500; ++i) specials.push_back(format_timestamp(i));

    util::Json added = util::Json::array();
    for (std::size_t i = 0; i < specials.size(); ++i) {
        util::Json t = util::Json::object();
        t["id"] = set.n_bpe + i;
        t["content"] = specials[i];
        t["single_word"] = false;
        t["lstrip"] = false;
        t["rstrip"] = false;
        t["normalized"] = false;
        t["special"] = true;
        added.push_back(std::move(t));
        // Appended in step with the JSON entry above, so the vocabulary's index and the "id" field
        // agree.
        set.vocabulary.push_back(specials[i]);
    }
    // The vocabulary object is written by hand in id order: inserting 50 000 keys
    // one by one into an insertion-ordered JSON object would take quadratic time.
    util::DumpOptions text_opts;
    text_opts.ensure_ascii = false;
    std::string vocab_text = "{";
    for (std::size_t i = 0; i < set.n_bpe; ++i) {
        if (i) vocab_text += ", ";
        // Going through dump_json() quotes and escapes tokens that contain quotation marks or
        // backslashes.
        vocab_text += util::dump_json(util::Json(set.vocabulary[i]), text_opts) + ": " + std::to_string(i);
    }
    vocab_text += "}";
    // Holds the place of the vocabulary until the document has been dumped. It must not occur in
    // anything dumped earlier, as the search below takes the first match.
    const std::string placeholder = "@@vocabulary@@";
    util::Json merges = util::Json::array();
    // Each merge is one string with a space between its halves, and the list order is the merge
    // priority, lowest rank first.
    for (const auto& [a, b] : derive_merges(ranks)) merges.push_back(a + " " + b);

    util::Json root = util::Json::object();
    root["version"] = "1.0";
    root["truncation"] = nullptr;
    root["padding"] = nullptr;
    root["added_tokens"] = std::move(added);
    root["normalizer"] = nullptr;
    root["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                             {"use_regex", true}};
    root["post_processor"] = nullptr;
    root["decoder"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
    util::Json model = util::Json::object();
    model["type"] = "BPE";
    model["dropout"] = nullptr;
    model["unk_token"] = nullptr;
    model["continuing_subword_prefix"] = "";
    model["end_of_word_suffix"] = "";
    model["fuse_unk"] = false;
    model["byte_fallback"] = false;
    model["vocab"] = placeholder;
    model["merges"] = std::move(merges);
    root["model"] = std::move(model);
    set.tokenizer_json = util::dump_json(root, text_opts);
    const std::size_t at = set.tokenizer_json.find("\"" + placeholder + "\"");
    // The two extra characters are the placeholder's quotation marks; leaving them would turn the
    // object into a string.
    set.tokenizer_json.replace(at, placeholder.size() + 2, vocab_text);
    return set;
}

// Whisper's fixed sinusoidal encoder positions: [sin | cos] with timescales up to 10000.
StorageView sinusoids(std::int64_t length, std::int64_t channels) {
    // One row per position. Column i holds a sine and column half + i the cosine of the same
    // angle, so `channels` must be even for the row to be filled.
    StorageView out({length, channels}, DType::float32);
    float* p = out.data<float>();
    const std::int64_t half = channels / 2;
    // Spaces the timescales evenly on a log scale, from 1 in the first column to 10000 in the last
    // of each half. For 64 channels that is ln(10000) / 31, about 0.297 per column. The max()
    // avoids dividing by zero when a half has a single column.
    const double increment = std::log(10000.0) / static_cast<double>(std::max<std::int64_t>(half - 1, 1));
    for (std::int64_t t = 0; t < length; ++t) {
        for (std::int64_t i = 0; i < half; ++i) {
            const double x = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
            p[t * channels + i] = static_cast<float>(std::sin(x));
            p[t * channels + half + i] = static_cast<float>(std::cos(x));
        }
    }
    return out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    // The size test must come first, as the unsigned subtraction would wrap around for a suffix
    // longer than the string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Makes a variable without dimensions, holding one number. Any dtype but int8 is written as int16,
// so callers may pass just these two.
StorageView scalar_of(DType dtype, std::int64_t value) {
    StorageView s(Shape{}, dtype);
    if (dtype == DType::int8) *s.data<std::int8_t>() = static_cast<std::int8_t>(value);
    else *s.data<std::int16_t>() = static_cast<std::int16_t>(value);
    return s;
}

// Turns the error text that write_file_atomic() returns, empty on success, into an exception, so a
// failed write ends the whole generation.
void write_text(const fs::path& path, const std::string& text) {
    const std::string err = util::write_file_atomic(path, text);
    if (!err.empty()) throw Error(path.string() + ": cannot write: " + err);
}

std::string safetensors_dtype(DType dtype) {
    switch (dtype) {
        case DType::float16:
            return "F16";
        case DType::bfloat16:
            return "BF16";
        // int8 weights don't get this far: write_test_model() refuses int8 storage for this
        // layout.
        default:
            return "F32";
    }
}

// Rows [row0, row0 + rows) of a stored variable as a safetensors entry.
SafetensorsEntry rows_of(const std::string& name, const StorageView& v, std::int64_t row0, std::int64_t rows) {
    // A row is whatever one step of the first dimension spans, so this serves matrices, conv
    // kernels and biases alike; in a bias a row is one element. For a fused 192 x 64 float32
    // weight a row has 256 bytes, and the key part starts at 64 * 256 = 16384.
    const std::size_t row_bytes = v.byte_size() / static_cast<std::size_t>(v.dim(0));
    Shape shape = v.shape();
    shape[0] = rows;
    const auto* base = static_cast<const char*>(v.raw()) + static_cast<std::size_t>(row0) * row_bytes;
    return {name, safetensors_dtype(v.dtype()), shape, std::string(base, static_cast<std::size_t>(rows) * row_bytes)};
}

SafetensorsEntry whole(const std::string& name, const StorageView& v) { return rows_of(name, v, 0, v.dim(0)); }

// The conversion's variables under the original checkpoint's names: fused
// projections split again, the key projections without their (zero) bias.
std::vector<SafetensorsEntry> transformers_tensors(const ModelFile& model, const WhisperDims& dims) {
    const std::int64_t d = dims.d_model;
    std::vector<SafetensorsEntry> out;
    auto get = [&](const std::string& name) -> const StorageView& { return model.get(name); };
    auto norm = [&](const std::string& to, const std::string& from) {
        out.push_back(whole(to + ".weight", get(from + "/gamma")));
        out.push_back(whole(to + ".bias", get(from + "/beta")));
    };
    auto linear = [&](const std::string& to, const std::string& from) {
        out.push_back(whole(to + ".weight", get(from + "/weight")));
        out.push_back(whole(to + ".bias", get(from + "/bias")));
    };
    // Parts of a fused projection, in order; an empty name skips a part's bias.
    auto split = [&](const std::string& from, const std::vector<std::string>& to, const std::vector<bool>& bias) {
        for (std::size_t i = 0; i < to.size(); ++i) {
            // Each part of a fused projection is d rows high, so the order of `to` must match the
            // order in which the parts were fused: query, key, value.
            const auto row0 = static_cast<std::int64_t>(i) * d;
            out.push_back(rows_of(to[i] + ".weight", get(from + "/weight"), row0, d));
            if (bias[i]) out.push_back(rows_of(to[i] + ".bias", get(from + "/bias"), row0, d));
        }
    };
    // The part that encoder and decoder layers have in common; the decoder loop below adds
    // cross-attention to it.
    auto layer = [&](const std::string& to, const std::string& from) {
        norm(to + ".self_attn_layer_norm", from + "/self_attention/layer_norm");
        split(from + "/self_attention/linear_0",
              {to + ".self_attn.q_proj", to + ".self_attn.k_proj", to + ".self_attn.v_proj"}, {true, false, true});
        linear(to + ".self_attn.out_proj", from + "/self_attention/linear_1");
        norm(to + ".final_layer_norm", from + "/ffn/layer_norm");
        linear(to + ".fc1", from + "/ffn/linear_0");
        linear(to + ".fc2", from + "/ffn/linear_1");
    };
    linear("model.encoder.conv1", "encoder/conv1");
    linear("model.encoder.conv2", "encoder/conv2");
    out.push_back(whole("model.encoder.embed_positions.weight", get("encoder/position_encodings/encodings")));
    for (std::int64_t i = 0; i < dims.encoder_layers; ++i)
        layer("model.encoder.layers." + std::to_string(i), "encoder/layer_" + std::to_string(i));
    norm("model.encoder.layer_norm", "encoder/layer_norm");
    // The output projection gets no entry of its own because it shares this matrix; in the model
    // it is an alias of the embeddings.
    out.push_back(whole("model.decoder.embed_tokens.weight", get("decoder/embeddings/weight")));
    out.push_back(whole("model.decoder.embed_positions.weight", get("decoder/position_encodings/encodings")));
    for (std::int64_t i = 0; i < dims.decoder_layers; ++i) {
        const std::string to = "model.decoder.layers." + std::to_string(i);
        const std::string from = "decoder/layer_" + std::to_string(i);
        layer(to, from);
        norm(to + ".encoder_attn_layer_norm", from + "/attention/layer_norm");
        linear(to + ".encoder_attn.q_proj", from + "/attention/linear_0");
        // Cross-attention fuses just key and value, since the query comes from the decoder and has
        // its own linear_0. The skipped bias is therefore the first part's here and the second
        // part's in self-attention.
        split(from + "/attention/linear_1", {to + ".encoder_attn.k_proj", to + ".encoder_attn.v_proj"}, {false, true});
        linear(to + ".encoder_attn.out_proj", from + "/attention/linear_2");
    }
    norm("model.decoder.layer_norm", "decoder/layer_norm");
    return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    const std::string err = util::write_file_atomic(path, bytes);
    if (!err.empty()) throw Error(path.string() + ": cannot write: " + err);
}

void write_transformers_folder(const Options& o, const ModelFile& model, const WhisperDims& dims,
                               const Tokenizer& tokenizer, const SpecialTokens& special) {
    std::vector<SafetensorsEntry> tensors = transformers_tensors(model, dims);
    std::error_code ec;
    // A previous run with another shard count leaves files under names this run doesn't overwrite,
    // such as model-00003-of-00004.safetensors, so they are removed first.
    for (const auto& entry : fs::directory_iterator(o.out, ec))
        if (entry.path().extension() == ".safetensors" || entry.path().filename() == "model.safetensors.index.json")
            fs::remove(entry.path(), ec);
    if (o.shards <= 1) {
        write_bytes(o.out / "model.safetensors", safetensors_image(tensors));
    } else {
        util::Json map = util::Json::object();
        // Rounds up, so that no tensor is left over. A micro model has 89 tensors: 4 shards take
        // 23, 23, 23 and 20.
        const std::size_t per = (tensors.size() + static_cast<std::size_t>(o.shards) - 1) / static_cast<std::size_t>(o.shards);
        for (int s = 0; s < o.shards; ++s) {
            char name[64];
            std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, o.shards);
            // Rounding up can use up the tensors early. With 64 shards for 89 tensors each takes
            // 2, and from the 46th on both bounds stop at 89, which gives a valid file without
            // tensors.
            const std::size_t from = std::min(tensors.size(), static_cast<std::size_t>(s) * per);
            const std::size_t to = std::min(tensors.size(), from + per);
            std::vector<SafetensorsEntry> part(tensors.begin() + static_cast<std::ptrdiff_t>(from),
                                               tensors.begin() + static_cast<std::ptrdiff_t>(to));
            // The index tells a loader which shard holds a tensor, so the name here must be the
            // one the file is written under.
            for (const SafetensorsEntry& e : part) map[e.name] = name;
            write_bytes(o.out / name, safetensors_image(part));
        }
        util::Json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", std::move(map)}};
        write_text(o.out / "model.safetensors.index.json", util::dump_json(index) + "\n");
    }

    util::DumpOptions pretty;
    pretty.indent = 2;
    // Tokens barred as the first of a transcript, a lone space and end-of-text, so that a decode
    // can't begin blank or end at once.
    const std::vector<std::int32_t> begin_suppress{tokenizer.encode(" ", false).at(0), special.eot};
    // What the conversion's "-1" stands for, plus the tokens never produced, as checkpoints list it.
    std::vector<std::int32_t> suppress = non_speech_tokens(tokenizer);
    for (std::int32_t id : {special.transcribe, special.translate, special.sot, special.sot_prev, special.sot_lm,
                            special.no_speech})
        if (id >= 0) suppress.push_back(id);
    // unique() only removes neighbours that are equal, so the list has to be sorted first.
    std::sort(suppress.begin(), suppress.end());
    suppress.erase(std::unique(suppress.begin(), suppress.end()), suppress.end());

    util::Json config = util::Json::object();
    config["activation_function"] = "gelu";
    config["architectures"] = util::Json::array({"WhisperForConditionalGeneration"});
    config["begin_suppress_tokens"] = begin_suppress;
    config["bos_token_id"] = special.eot;
    config["d_model"] = dims.d_model;
    config["decoder_attention_heads"] = dims.decoder_heads;
    config["decoder_ffn_dim"] = dims.ffn_dim;
    config["decoder_layers"] = dims.decoder_layers;
    config["decoder_start_token_id"] = special.sot;
    config["encoder_attention_heads"] = dims.encoder_heads;
    config["encoder_ffn_dim"] = dims.ffn_dim;
    config["encoder_layers"] = dims.encoder_layers;
    config["eos_token_id"] = special.eot;
    config["max_source_positions"] = dims.max_source_positions;
    config["max_target_positions"] = dims.max_target_positions;
    config["model_type"] = "whisper";
    config["num_hidden_layers"] = dims.encoder_layers;
    config["num_mel_bins"] = dims.n_mels;
    config["pad_token_id"] = special.eot;
    config["scale_embedding"] = false;
    config["suppress_tokens"] = suppress;
    // Must agree with the dtype the tensors were stored in; the int8 kinds can't occur in this
    // layout.
    config["torch_dtype"] = o.storage == "float16" ? "float16" : o.storage == "bfloat16" ? "bfloat16" : "float32";
    config["vocab_size"] = dims.vocab_size;
    write_text(o.out / "config.json", util::dump_json(config, pretty) + "\n");

    util::Json generation = util::Json::object();
    util::Json heads = util::Json::array();
    // Names the heads of the upper half of the decoder layers as [layer, head] pairs. A micro
    // model, with 2 layers of 4 heads, lists [1, 0] to [1, 3]. write_ctranslate2_files() uses the
    // same rule, so both layouts give the same heads.
    for (std::int64_t layer = dims.decoder_layers / 2; layer < dims.decoder_layers; ++layer)
        for (std::int64_t h = 0; h < dims.decoder_heads; ++h) heads.push_back({layer, h});
    generation["alignment_heads"] = std::move(heads);
    generation["begin_suppress_tokens"] = begin_suppress;
    generation["bos_token_id"] = special.eot;
    generation["decoder_start_token_id"] = special.sot;
    generation["eos_token_id"] = special.eot;
    generation["is_multilingual"] = special.multilingual;
    // The language and task tables are written for multilingual models only.
    if (special.multilingual) {
        util::Json langs = util::Json::object();
        // Codes and ids are parallel lists: entry i of one belongs to entry i of the other.
        for (std::size_t i = 0; i < special.language_codes.size(); ++i)
            langs["<|" + special.language_codes[i] + "|>"] = special.language_ids[i];
        generation["lang_to_id"] = std::move(langs);
        generation["task_to_id"] = {{"transcribe", special.transcribe}, {"translate", special.translate}};
    }
    // Counted in timestamp steps: 50 * 0.02 s lets the first timestamp be at most 1 second.
    generation["max_initial_timestamp_index"] = 50;
    generation["max_length"] = dims.max_target_positions;
    generation["no_timestamps_token_id"] = special.no_timestamps;
    generation["pad_token_id"] = special.eot;
    generation["suppress_tokens"] = suppress;
    write_text(o.out / "generation_config.json", util::dump_json(generation, pretty) + "\n");
}

// Declared ahead because write_test_model() calls it before its definition. The later unnamed
// namespace is the same one within this source file, so declaration and definition match.
void write_ctranslate2_files(const Options& o, const WhisperDims& dims, const TokenSet& tokens,
                             const Tokenizer& tokenizer, const SpecialTokens& special);
void write_preprocessor_config(const Options& o);

}  // namespace

const std::vector<SizeSpec>& sizes() {
    // In each row the width divides evenly by the number of heads, 64 / 4 = 16 for micro and 64
    // per head for the others; a new row must keep to that.
    static const std::vector<SizeSpec> table = {
        {"micro", 64, 2, 2, 4}, {"tiny", 384, 4, 4, 6}, {"base", 512, 6, 6, 8}, {"small", 768, 12, 12, 12}};
    return table;
}

const std::vector<std::string>& language_codes() {
    // The order is part of the token numbering: build_tokens() places these right after
    // end-of-text and start-of-transcript, so "en" gets id n_bpe + 2.
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    return codes;
}

fs::path default_data_dir() { return fs::path(LOQUANTA_TEST_DATA_DIR); }

// Builds the file in memory: 8 bytes of header length, a JSON header, then the tensors' bytes back
// to back.
std::string safetensors_image(const std::vector<SafetensorsEntry>& entries) {
    util::Json header = util::Json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::uint64_t offset = 0;
    for (const SafetensorsEntry& e : entries) {
        // Offsets count from the end of the header, not from the start of the file. A first tensor
        // of 16 bytes gets [0, 16], and the next one starts at 16.
        header[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {offset, offset + e.bytes.size()}}};
        offset += e.bytes.size();
    }
    std::string text = util::dump_json(header);
    // Pads the header with spaces to a multiple of 8. A length of 13 gets 3 spaces; the outer % 8
    // makes it 0 rather than 8 when the length already fits.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::string out(8, '\0');
    // Little-endian, and taken after the padding, because the data is found by adding this length
    // to 8.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    out += text;
    // Must run in the same order as the loop that handed out the offsets.
    for (const SafetensorsEntry& e : entries) out += e.bytes;
    return out;
}

void write_test_model(const Options& o) {
    // The option checks come before the folder is created and anything is written, so a bad option
    // leaves the disk untouched.
    const auto size_it = std::find_if(sizes().begin(), sizes().end(), [&](const SizeSpec& s) { return s.name == o.size; });
    if (size_it == sizes().end()) throw Error("unknown size \"" + o.size + "\" (micro, tiny, base or small)");
    // int8_float16 sets both this flag and `half`: its weights become int8 and its other variables
    // float16.
    const bool int8 = o.storage == "int8" || o.storage == "int8_float16";
    const bool half = o.storage == "float16" || o.storage == "int8_float16";
    const bool bfloat = o.storage == "bfloat16";
    if (!int8 && !half && !bfloat && o.storage != "float32")
        throw Error("unknown storage \"" + o.storage + "\" (float32, float16, bfloat16, int8 or int8_float16)");
    const bool transformers = o.layout == "transformers";
    if (!transformers && o.layout != "ctranslate2")
        throw Error("unknown layout \"" + o.layout + "\" (ctranslate2 or transformers)");
    if (transformers && int8) throw Error("int8 storage exists only in the ctranslate2 layout");
    if (o.shards < 1 || o.shards > 64 || (o.shards > 1 && !transformers))
        throw Error("--shards must be 1 to 64, and more than 1 only in the transformers layout");
    if (o.n_mels < 1 || o.n_mels > 512) throw Error("--mels must be between 1 and 512");
    // Needed because std::stod also accepts "nan" and "inf", which would spread through the
    // end-of-text row and the final norm.
    if (!std::isfinite(o.eot_bias)) throw Error("--eot-bias must be a number");
    const fs::path data_dir = o.data_dir.empty() ? default_data_dir() : o.data_dir;
    if (o.out.empty()) throw Error("no output folder given");
    if (!util::make_dirs(o.out, 0755)) throw Error(o.out.string() + ": cannot create the folder");

    const TokenSet tokens = build_tokens(data_dir, o.english_only);
    // Parses the very text that is written out below, so the ids used for the weights and
    // configurations are those a reader of the folder will find.
    const Tokenizer tokenizer = Tokenizer::from_json(tokens.tokenizer_json, "tokenizer.json");
    const SpecialTokens special = find_special_tokens(tokenizer);

    WhisperDims dims;
    dims.d_model = size_it->d_model;
    dims.n_mels = o.n_mels;
    dims.encoder_layers = size_it->encoder_layers;
    dims.decoder_layers = size_it->decoder_layers;
    dims.encoder_heads = dims.decoder_heads = size_it->heads;
    dims.ffn_dim = 4 * dims.d_model;
    // Counts special tokens and timestamps too, as each needs a row in the embeddings.
    dims.vocab_size = static_cast<std::int64_t>(tokens.vocabulary.size());
    // At 0.02 s per position this covers 30 s, the same span as the timestamp tokens.
    dims.max_source_positions = 1500;
    dims.max_target_positions = 448;
    const std::int64_t d = dims.d_model;

    Random rng(o.seed);
    // For micro, with a width of 64, this is 0.4 / 8 = 0.05.
    const double embedding_std = kEmbeddingScale / std::sqrt(static_cast<double>(d));
    // Logit spread = gamma * |normalised hidden| * embedding std = gamma * sqrt(d) * std = gamma * scale.
    const double final_gamma = kLogitSpread / kEmbeddingScale;
    // One fixed unit direction for the end-of-text push.
    std::vector<double> direction(static_cast<std::size_t>(d));
    // The direction is drawn even when eot_bias is 0. Thus models with the same seed and size but
    // another bias get the same draws, and differ just in the end-of-text row and the final norm's
    // beta.
    double norm = 0;
    for (auto& x : direction) {
        x = rng.normal();
        norm += x * x;
    }
    // Unit length is what lets the dot products below be used directly as components along the
    // direction.
    for (auto& x : direction) x /= std::sqrt(norm);

    ModelFile model("WhisperSpec", 3);
    // The variables are filled in the order this list gives, so that order decides which random
    // numbers each one gets.
    for (const auto& [name, shape] : whisper_variable_shapes(dims)) {
        StorageView v(shape, DType::float32);
        float* p = v.data<float>();
        const std::int64_t n = v.size();
        if (name == "encoder/position_encodings/encodings") {
            // Computed, not drawn, so it uses no random numbers. It also replaces v's contents,
            // after which p must not be used in this branch.
            v = sinusoids(shape[0], shape[1]);
        } else if (name == "decoder/position_encodings/encodings") {
            for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(kDecoderPositionStd * rng.normal());
        } else if (name == "decoder/embeddings/weight") {
            for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(embedding_std * rng.normal());
            // Only end-of-text has a component along `direction` (see kEotOffset).
            for (std::int64_t row = 0; row < shape[0]; ++row) {
                float* e = p + row * d;
                double along = 0;
                for (std::int64_t j = 0; j < d; ++j) along += e[j] * direction[static_cast<std::size_t>(j)];
                // The embedding's share of the push; the final norm's beta brings 3 * 20 = 60
                // along the same direction. With eot_bias 2 this is 2 * 8 / 60 = 0.267, and 60 *
                // 0.267 = 16 is two logit spreads. Other rows keep 0, so the offset in beta does
                // not move their logits.
                const double keep = row == tokens.eot ? o.eot_bias * kLogitSpread / (kEotOffset * final_gamma) : 0.0;
                for (std::int64_t j = 0; j < d; ++j)
                    e[j] += static_cast<float>((keep - along) * direction[static_cast<std::size_t>(j)]);
            }
        } else if (ends_with(name, "/weight")) {
            // The values feeding one output: the product of the dimensions after the first, which
            // covers linear and conv weights alike. The embeddings also end in "/weight" but need
            // their own scale, so their branch has to come before this one.
            const std::int64_t fan_in = n / shape[0];
            const double std_dev = 1.0 / std::sqrt(static_cast<double>(fan_in));
            for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(std_dev * rng.normal());
            // Sharper attention: scale the query and key rows of the self-attention
            // projections, and the cross-attention query.
            if (ends_with(name, "self_attention/linear_0/weight"))
                for (std::int64_t i = 0; i < 2 * d * d; ++i) p[i] *= static_cast<float>(std::sqrt(kAttentionSharpness));
            // The leading slash keeps self-attention out, whose name has an underscore before
            // "attention". Here the query takes the whole factor of 2, as the key is fused with
            // the value in linear_1. In self-attention query and key get sqrt(2) each, so the
            // scores double in both cases.
            if (ends_with(name, "/attention/linear_0/weight"))
                for (std::int64_t i = 0; i < n; ++i) p[i] *= static_cast<float>(kAttentionSharpness);
        } else if (ends_with(name, "/gamma")) {
            // Just the decoder's last norm sets the logit spread; the others stay around 1.
            const double scale = name == "decoder/layer_norm/gamma" ? final_gamma : 1.0;
            for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(scale * (1.0 + kNormStd * rng.normal()));
        } else if (ends_with(name, "/beta") || ends_with(name, "/bias")) {
            const double std_dev = ends_with(name, "/beta") ? kNormStd : kBiasStd;
            for (std::int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(std_dev * rng.normal());
            // Whisper's key projections have no bias: the K rows of the fused projections are zero.
            if (ends_with(name, "self_attention/linear_0/bias")) std::fill(p + d, p + 2 * d, 0.f);
            // Key rows come first here, unlike in self-attention, where they follow the query's.
            // Again the slash matters: self_attention/linear_1 is the output projection, which
            // keeps its bias.
            if (ends_with(name, "/attention/linear_1/bias")) std::fill(p, p + d, 0.f);
            if (name == "decoder/layer_norm/beta") {
                // No offset along the end-of-text direction except the deliberate one.
                double along = 0;
                for (std::int64_t j = 0; j < d; ++j) along += p[j] * direction[static_cast<std::size_t>(j)];
                // Without a bias the component along the direction is just removed, so the final
                // norm gives end-of-text no push.
                const double offset = o.eot_bias != 0.0 ? kEotOffset * final_gamma : 0.0;
                for (std::int64_t j = 0; j < d; ++j)
                    p[j] += static_cast<float>((offset - along) * direction[static_cast<std::size_t>(j)]);
            }
        }
        // Tested before `half`, because int8_float16 sets both flags and its weights must take
        // this path. Norms, biases and position encodings don't end in "weight" and go on to the
        // branches below.
        if (int8 && ends_with(name, "weight")) {
            QuantizedInt8 q = quantize_rows_int8(v);
            model.add(name, std::move(q.weight));
            // The int8 values mean nothing without their scales, which are stored next to them
            // under the variable's name plus "_scale".
            model.add(name + "_scale", std::move(q.scale));
        } else if (half) {
            model.add(name, v.to(DType::float16));
        } else if (bfloat) {
            model.add(name, v.to(DType::bfloat16));
        } else {
            model.add(name, std::move(v));
        }
    }
    model.add("encoder/num_heads", scalar_of(DType::int16, dims.encoder_heads));
    model.add("decoder/num_heads", scalar_of(DType::int16, dims.decoder_heads));
    model.add("decoder/pre_norm", scalar_of(DType::int8, 1));
    model.add("decoder/activation", scalar_of(DType::int8, static_cast<int>(Activation::gelu)));
    model.add("decoder/alignment_layer", scalar_of(DType::int16, -1));
    model.add("decoder/alignment_heads", scalar_of(DType::int16, 1));
    model.add("decoder/scale_embeddings", scalar_of(DType::int8, 0));
    model.add("decoder/alibi", scalar_of(DType::int8, 0));
    model.add("decoder/alibi_use_positive_positions", scalar_of(DType::int8, 0));
    model.add("decoder/scale_alibi", scalar_of(DType::int8, 0));
    model.add("decoder/start_from_zero_embedding", scalar_of(DType::int8, 0));
    // The output projection is the embedding matrix itself, which is why a raised end-of-text row
    // raises that token's logit.
    model.add_alias("decoder/projection/weight", "decoder/embeddings/weight");
    std::error_code ec;
    // Clears what an earlier run of either layout may have left, such as a vocabulary.json beside
    // a new vocabulary.txt. A file that isn't there is no error. It happens this late so that a
    // failure while generating leaves the old model in place.
    for (const char* stale : {"model.bin", "vocabulary.json", "vocabulary.txt", "generation_config.json",
                              "model.safetensors", "model.safetensors.index.json"})
        fs::remove(o.out / stale, ec);
    if (transformers) {
        write_transformers_folder(o, model, dims, tokenizer, special);
    } else {
        model.write(o.out / "model.bin");
        write_ctranslate2_files(o, dims, tokens, tokenizer, special);
    }
    write_text(o.out / "tokenizer.json", tokens.tokenizer_json);
    write_preprocessor_config(o);
}

namespace {

void write_ctranslate2_files(const Options& o, const WhisperDims& dims, const TokenSet& tokens,
                             const Tokenizer& tokenizer, const SpecialTokens& special) {
    // config.json, in the converter's key order.
    util::Json config = util::Json::object();
    // Holds the non-speech tokens alone, whereas the transformers layout also lists task and start
    // tokens.
    std::vector<std::int32_t> suppress = non_speech_tokens(tokenizer);
    config["suppress_ids"] = suppress;
    // The same two tokens as begin_suppress_tokens in the transformers layout.
    config["suppress_ids_begin"] = std::vector<std::int32_t>{tokenizer.encode(" ", false).at(0), special.eot};
    config["lang_ids"] = special.language_ids;
    util::Json heads = util::Json::array();
    for (std::int64_t layer = dims.decoder_layers / 2; layer < dims.decoder_layers; ++layer)
        for (std::int64_t h = 0; h < dims.decoder_heads; ++h) heads.push_back({layer, h});
    config["alignment_heads"] = std::move(heads);
    util::DumpOptions pretty;
    pretty.indent = 2;
    write_text(o.out / "config.json", util::dump_json(config, pretty) + "\n");

    if (o.vocabulary_txt) {
        std::string text;
        // One token per line in id order: the line number, counted from 0, is the id.
        for (const auto& t : tokens.vocabulary) text += t + "\n";
        write_text(o.out / "vocabulary.txt", text);
    } else {
        write_text(o.out / "vocabulary.json", Vocabulary(tokens.vocabulary).to_json());
    }
}

void write_preprocessor_config(const Options& o) {
    util::DumpOptions pretty;
    pretty.indent = 2;
    std::error_code ec;
    // Removed even when no new one is wanted; otherwise --no-preprocessor-config would leave the
    // file of an earlier run in place.
    fs::remove(o.out / "preprocessor_config.json", ec);
    if (o.preprocessor_config) {
        util::Json pre = util::Json::object();
        pre["chunk_length"] = 30;
        pre["feature_extractor_type"] = "WhisperFeatureExtractor";
        // Follows --mels, the same number the encoder's input was sized for.
        pre["feature_size"] = o.n_mels;
        pre["hop_length"] = 160;
        pre["n_fft"] = 400;
        // These numbers depend on each other: 30 s * 16000 Hz = 480000 samples, and 480000 / 160
        // per hop = 3000 frames.
        pre["n_samples"] = 480000;
        pre["nb_max_frames"] = 3000;
        pre["padding_side"] = "right";
        pre["padding_value"] = 0.0;
        pre["processor_class"] = "WhisperProcessor";
        pre["return_attention_mask"] = false;
        pre["sampling_rate"] = 16000;
        write_text(o.out / "preprocessor_config.json", util::dump_json(pre, pretty) + "\n");
    }
}

}  // namespace

}  // namespace loquanta::asr::testmodel
