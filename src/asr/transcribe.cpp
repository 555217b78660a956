#include "asr/transcribe.hpp"

#include "util/text.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

namespace loquanta::asr {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User text becomes plain tokens: a literal "<|endoftext|>" in a prompt must
// not turn into the special token (it would corrupt the prompt's structure).
std::vector<std::int32_t> encode_text(const TranscribeContext& context, const std::string& text) {
    return context.tokenizer->encode(" " + util::strip(text), /*match_added_tokens=*/false);
}

std::uint64_t mix_seed(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
    // splitmix64 steps: distinct, reproducible seeds per window and attempt.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (a * 1000003ull + b + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

double compression_ratio(std::string_view text) {
    if (text.empty()) return 0.0;
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> out(size);
    if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw Error("compression_ratio: zlib failed on " + std::to_string(text.size()) + " bytes");
    }
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

std::vector<std::int32_t> build_prompt(const TranscribeContext& context, std::span<const std::int32_t> sot_sequence,
                                       std::span<const std::int32_t> previous_tokens, bool without_timestamps,
                                       const std::optional<std::string>& prefix,
                                       const std::optional<std::string>& hotwords) {
    const std::size_t half = static_cast<std::size_t>(context.max_length / 2);
    const bool has_prefix = prefix && !prefix->empty();
    const bool use_hotwords = hotwords && !hotwords->empty() && !has_prefix;
    std::vector<std::int32_t> prompt;
    if (!previous_tokens.empty() || use_hotwords) {
        prompt.push_back(context.special.sot_prev);
        // Hotwords and previous text share one budget of half the positions,
        // so the other half always stays for the start sequence and the new
        // text; the oldest previous text goes first.
        std::size_t budget = half - 1;
        if (use_hotwords) {
            std::vector<std::int32_t> tokens = encode_text(context, *hotwords);
            if (tokens.size() >= half) tokens.resize(half - 1);
            prompt.insert(prompt.end(), tokens.begin(), tokens.end());
            budget -= tokens.size();
        }
        const std::size_t keep = std::min(previous_tokens.size(), budget);
        prompt.insert(prompt.end(), previous_tokens.end() - static_cast<std::ptrdiff_t>(keep), previous_tokens.end());
    }
    prompt.insert(prompt.end(), sot_sequence.begin(), sot_sequence.end());
    if (without_timestamps) prompt.push_back(context.special.no_timestamps);
    if (has_prefix) {
        std::vector<std::int32_t> tokens = encode_text(context, *prefix);
        if (tokens.size() >= half) tokens.resize(half - 1);
        if (!without_timestamps) prompt.push_back(context.special.timestamp_begin);
        prompt.insert(prompt.end(), tokens.begin(), tokens.end());
    }
    return prompt;
}

std::vector<std::int32_t> expand_suppress_tokens(const TranscribeContext& context,
                                                 std::span<const std::int32_t> requested) {
    std::vector<std::int32_t> out;
    bool non_speech = false;
    for (std::int32_t id : requested) {
        if (id >= 0) {
            out.push_back(id);
        } else if (id == -1) {
            non_speech = true;
        }
    }
    if (non_speech) {
        const std::vector<std::int32_t> symbols =
            context.non_speech ? *context.non_speech : non_speech_tokens(*context.tokenizer);
        out.insert(out.end(), symbols.begin(), symbols.end());
    }
    const SpecialTokens& s = context.special;
    for (std::int32_t id : {s.transcribe, s.translate, s.sot, s.sot_prev, s.sot_lm, s.no_speech}) {
        if (id >= 0) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

SplitResult split_segments(std::span<const std::int32_t> tokens, int seek, int segment_size, double time_offset,
                           double segment_duration, std::int32_t timestamp_begin, int input_stride,
                           double time_precision) {
    SplitResult out;
    const std::size_t n = tokens.size();
    const auto is_ts = [&](std::int32_t t) { return t >= timestamp_begin; };
    out.single_timestamp_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
    std::vector<std::size_t> slices;
    for (std::size_t i = 1; i < n; ++i) {
        if (is_ts(tokens[i]) && is_ts(tokens[i - 1])) slices.push_back(i);
    }
    if (!slices.empty()) {
        if (out.single_timestamp_ending) slices.push_back(n);
        std::size_t last = 0;
        for (std::size_t current : slices) {
            std::span<const std::int32_t> sliced = tokens.subspan(last, current - last);
            WindowSegment segment;
            segment.seek = seek;
            segment.start = time_offset + (sliced.front() - timestamp_begin) * time_precision;
            segment.end = time_offset + (sliced.back() - timestamp_begin) * time_precision;
            segment.tokens.assign(sliced.begin(), sliced.end());
            out.segments.push_back(std::move(segment));
            last = current;
        }
        if (out.single_timestamp_ending) {
            out.seek = seek + segment_size;
        } else {
            // Resume at the last complete timestamp; the unfinished tail is decoded again.
            out.seek = seek + (tokens[last - 1] - timestamp_begin) * input_stride;
        }
    } else {
        double duration = segment_duration;
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            if (is_ts(*it)) {
                if (*it != timestamp_begin) duration = (*it - timestamp_begin) * time_precision;
                break;
            }
        }
        WindowSegment segment;
        segment.seek = seek;
        segment.start = time_offset;
        segment.end = time_offset + duration;
        segment.tokens.assign(tokens.begin(), tokens.end());
        out.segments.push_back(std::move(segment));
        out.seek = seek + segment_size;
    }
    return out;
}

FallbackResult generate_with_fallback(WindowModel& model, const TranscribeContext& context,
                                      std::span<const std::int32_t> prompt, const TranscribeOptions& options,
                                      const std::vector<std::int32_t>& suppress_tokens, std::uint64_t seed) {
    if (options.temperatures.empty()) throw Error("transcribe: the temperature list is empty");
    GenerateOptions g;
    g.length_penalty = options.length_penalty;
    g.repetition_penalty = options.repetition_penalty;
    g.no_repeat_ngram_size = options.no_repeat_ngram_size;
    g.max_length = options.max_new_tokens ? static_cast<int>(prompt.size()) + *options.max_new_tokens
                                          : context.max_length;
    g.suppress_blank = options.suppress_blank;
    g.suppress_tokens = suppress_tokens;
    g.suppress_ids_begin = context.suppress_ids_begin;
    g.max_initial_timestamp_index =
        static_cast<int>(std::nearbyint(options.max_initial_timestamp / context.time_precision));

    std::vector<FallbackResult> all;
    std::vector<std::size_t> below_threshold;
    int attempt = 0;
    for (float temperature : options.temperatures) {
        if (temperature > 0.0f) {
            g.beam_size = 1;
            g.num_hypotheses = std::max(1, options.best_of);
            g.sampling_temperature = temperature;
            g.seed = mix_seed(seed, 0, static_cast<std::uint64_t>(attempt));
        } else {
            g.beam_size = std::max(1, options.beam_size);
            g.patience = options.patience;
            g.num_hypotheses = 1;
            g.sampling_temperature = 0.0f;
        }
        FallbackResult r;
        r.result = model.generate(prompt, g);
        r.temperature = temperature;
        r.attempts = ++attempt;
        // Undo the length normalisation: the average log-prob counts the end-of-text token too.
        const double length = static_cast<double>(r.result.tokens.size());
        const double cumulative = static_cast<double>(r.result.score) * std::pow(length, options.length_penalty);
        r.avg_logprob = static_cast<float>(cumulative / (length + 1.0));
        const std::string text = util::strip(decode_text(*context.tokenizer, context.special, r.result.tokens));
        r.compression_ratio = static_cast<float>(compression_ratio(text));
        all.push_back(r);

        bool needs_fallback = false;
        if (options.compression_ratio_threshold && r.compression_ratio > *options.compression_ratio_threshold) {
            needs_fallback = true;
        } else {
            below_threshold.push_back(all.size() - 1);
        }
        if (options.log_prob_threshold && r.avg_logprob < *options.log_prob_threshold) needs_fallback = true;
        // A silent window: leave it to the no-speech skip rather than decoding it hotter.
        if (options.no_speech_threshold && r.result.no_speech_prob > *options.no_speech_threshold &&
            options.log_prob_threshold && r.avg_logprob < *options.log_prob_threshold) {
            needs_fallback = false;
        }
        if (!needs_fallback) return r;
    }
    // Every temperature failed: the best average log-prob, preferring results
    // below the compression threshold, reported with the last temperature.
    std::vector<std::size_t> pool = below_threshold;
    if (pool.empty()) {
        for (std::size_t i = 0; i < all.size(); ++i) pool.push_back(i);
    }
    std::size_t best = pool.front();
    for (std::size_t i : pool) {
        if (all[i].avg_logprob > all[best].avg_logprob) best = i;
    }
    FallbackResult chosen = all[best];
    chosen.temperature = options.temperatures.back();
    chosen.attempts = attempt;
    return chosen;
}

std::vector<std::pair<std::string, float>> language_probabilities(const TranscribeContext& context,
                                                                  std::span<const float> logits) {
    std::vector<std::pair<std::string, float>> out;
    if (logits.empty()) return out;
    const float mx = *std::max_element(logits.begin(), logits.end());
    double sum = 0.0;
    for (float v : logits) sum += std::exp(static_cast<double>(v) - mx);
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float p = static_cast<float>(std::exp(static_cast<double>(logits[i]) - mx) / sum);
        out.emplace_back(context.special.language_code(context.lang_ids[i]), p);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

DetectedLanguage detect_language(WindowModel& model, const TranscribeContext& context, const LogMel& features,
                                 int segments, float threshold) {
    if (context.lang_ids.empty()) throw Error("detect_language: the model has no language tokens");
    DetectedLanguage out;
    std::map<std::string, int> top_counts;
    std::map<std::string, float> top_probs;
    const int windows = std::max(1, segments);
    const int usable = std::min(features.frames, windows * context.frames_per_window);
    for (int w = 0; w * context.frames_per_window < std::max(usable, 1); ++w) {
        const int start = w * context.frames_per_window;
        const int count = std::max(0, std::min(context.frames_per_window, usable - start));
        model.encode(MelFrontEnd::window(features, start, count, context.frames_per_window));
        out.all = language_probabilities(context, model.first_step_logits(context.lang_ids));
        const auto& [language, probability] = out.all.front();
        if (probability > threshold) {
            out.language = language;
            out.probability = probability;
            return out;
        }
        top_counts[language] += 1;
        top_probs[language] = std::max(top_probs[language], probability);
    }
    // No window was sure: the language that came first most often.
    int best_count = -1;
    for (const auto& [language, probability] : out.all) {
        const auto it = top_counts.find(language);
        if (it != top_counts.end() && it->second > best_count) {
            best_count = it->second;
            out.language = language;
            out.probability = top_probs[language];
        }
    }
    return out;
}

SpeechTimestampsMap::SpeechTimestampsMap(std::span<const SpeechChunk> chunks, int sampling_rate)
    : sampling_rate_(sampling_rate) {
    std::int64_t previous_end = 0;
    std::int64_t silent = 0;
    for (const SpeechChunk& chunk : chunks) {
        silent += chunk.start - previous_end;
        previous_end = chunk.end;
        chunk_end_sample_.push_back(chunk.end - silent);
        total_silence_before_.push_back(static_cast<double>(silent) / sampling_rate);
    }
}

double SpeechTimestampsMap::original_time(double time, bool is_end) const {
    if (chunk_end_sample_.empty()) return time;
    const auto sample = static_cast<std::int64_t>(time * sampling_rate_);
    std::size_t index = 0;
    const auto exact = std::find(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
    if (is_end && exact != chunk_end_sample_.end()) {
        index = static_cast<std::size_t>(exact - chunk_end_sample_.begin());
    } else {
        const auto upper = std::upper_bound(chunk_end_sample_.begin(), chunk_end_sample_.end(), sample);
        index = std::min(static_cast<std::size_t>(upper - chunk_end_sample_.begin()), chunk_end_sample_.size() - 1);
    }
    return round2(total_silence_before_[index] + time);
}

double round2(double x) {
    if (!std::isfinite(x)) return x;
    char buffer[64];
    // printf rounds the exact binary value correctly (ties to even), as Python's round does.
    std::snprintf(buffer, sizeof buffer, "%.2f", x);
    return std::strtod(buffer, nullptr);
}

SegmentGenerator::SegmentGenerator(WindowModel& model, const TranscribeContext& context, const LogMel& features,
                                   const TranscribeOptions& options, std::vector<std::int32_t> sot_sequence)
    : model_(model),
      context_(context),
      features_(features),
      options_(options),
      sot_sequence_(std::move(sot_sequence)),
      suppress_tokens_(expand_suppress_tokens(context, options.suppress_tokens)),
      content_frames_(std::max(0, features.frames - 1)) {
    if (options.initial_prompt) all_tokens_ = encode_text(context, *options.initial_prompt);
}

std::optional<Segment> SegmentGenerator::next() {
    while (pending_pos_ >= pending_.size()) {
        pending_.clear();
        pending_pos_ = 0;
        if (!decode_window()) return std::nullopt;
    }
    return std::move(pending_[pending_pos_++]);
}

bool SegmentGenerator::decode_window() {
    if (seek_ >= content_frames_) return false;
    const int window = context_.frames_per_window;
    const double time_offset = seek_ * context_.time_per_frame;
    const int segment_size = std::min(window, content_frames_ - seek_);
    const double segment_duration = segment_size * context_.time_per_frame;

    auto t0 = std::chrono::steady_clock::now();
    model_.encode(MelFrontEnd::window(features_, seek_, segment_size, window));
    times_.encoder += seconds_since(t0);
    times_.windows += 1;

    const std::span<const std::int32_t> previous(all_tokens_.data() + prompt_reset_since_,
                                                 all_tokens_.size() - prompt_reset_since_);
    const std::optional<std::string> prefix = seek_ == 0 ? options_.prefix : std::nullopt;
    const std::vector<std::int32_t> prompt = build_prompt(context_, sot_sequence_, previous,
                                                          options_.without_timestamps, prefix, options_.hotwords);
    t0 = std::chrono::steady_clock::now();
    const FallbackResult decoded = generate_with_fallback(model_, context_, prompt, options_, suppress_tokens_,
                                                          mix_seed(options_.seed, 1, static_cast<std::uint64_t>(window_index_)));
    times_.decoder += seconds_since(t0);
    times_.decoded_tokens += static_cast<int>(decoded.result.tokens.size());
    ++window_index_;

    if (options_.no_speech_threshold) {
        bool skip = decoded.result.no_speech_prob > *options_.no_speech_threshold;
        if (options_.log_prob_threshold && decoded.avg_logprob > *options_.log_prob_threshold) skip = false;
        if (skip) {
            seek_ += segment_size;
            return true;
        }
    }

    const SplitResult split = split_segments(decoded.result.tokens, seek_, segment_size, time_offset,
                                             segment_duration, context_.special.timestamp_begin,
                                             context_.input_stride, context_.time_precision);
    // A window must always move the loop forward, whatever its timestamps say.
    seek_ = split.seek > seek_ ? split.seek : seek_ + segment_size;

    for (const WindowSegment& piece : split.segments) {
        std::string text = decode_text(*context_.tokenizer, context_.special, piece.tokens);
        if (piece.start == piece.end || util::is_blank(text)) continue;
        all_tokens_.insert(all_tokens_.end(), piece.tokens.begin(), piece.tokens.end());
        Segment segment;
        segment.id = ++next_id_;
        segment.seek = piece.seek;
        segment.start = piece.start;
        segment.end = piece.end;
        segment.text = util::sanitize_utf8(text);
        segment.tokens = piece.tokens;
        segment.avg_logprob = decoded.avg_logprob;
        segment.compression_ratio = decoded.compression_ratio;
        segment.no_speech_prob = decoded.result.no_speech_prob;
        segment.temperature = decoded.temperature;
        pending_.push_back(std::move(segment));
    }
    if (!options_.condition_on_previous_text || decoded.temperature > options_.prompt_reset_on_temperature) {
        prompt_reset_since_ = all_tokens_.size();
    }
    return true;
}

}  // namespace loquanta::asr
