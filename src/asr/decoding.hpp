#pragma once
// Decoding of one 30 s window: the prompt in one causal pass, then greedy
// search, beam search or sampling, with Whisper's logit processing (no-speech
// probe, token suppression, blank suppression, timestamp rules).

#include "asr/storage.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace loquanta::asr {

// The network side of decoding for one window (the real decoder, or a fake in tests).
class DecoderSession {
public:
    virtual ~DecoderSession() = default;
    // Empties the caches for `batch` sequences that advance in lock step.
    virtual void start(int batch) = 0;
    // Sequence 0 consumes `tokens` in one causal pass; when logits_row >= 0 the
    // logits of that row go to `logits` [1, vocab].
    virtual void prefill(std::span<const std::int32_t> tokens, int logits_row, StorageView& logits) = 0;
    // Every sequence consumes one token; logits [batch, vocab].
    virtual void step(std::span<const std::int32_t> tokens, StorageView& logits) = 0;
    virtual void replicate_first() = 0;
    virtual void reorder(std::span<const int> parents) = 0;
    virtual int max_positions() const = 0;
};

// Token ids the logit processing needs (from the tokenizer).
struct DecodingTokens {
    std::int32_t eot = -1;
    std::int32_t sot = -1;
    std::int32_t no_timestamps = -1;
    std::int32_t timestamp_begin = -1;
    std::int32_t no_speech = -1;  // -1 when the vocabulary has none
};

struct GenerateOptions {
    int beam_size = 1;                 // 1 = greedy (or sampling when sampling_temperature > 0)
    float patience = 1.0f;             // beam search stops after round(beam_size * patience) finished hypotheses
    float length_penalty = 1.0f;       // score = cumulative log-prob / length^length_penalty
    float repetition_penalty = 1.0f;   // > 1 penalises tokens already generated
    int no_repeat_ngram_size = 0;      // > 0 forbids repeating n-grams of this size
    int max_length = 448;              // total length; new tokens <= min(max_length / 2, max_length - start)
    float sampling_temperature = 0.0f; // > 0: sample with this temperature (beam_size must be 1)
    int num_hypotheses = 1;            // independent samples; the best one is returned
    bool suppress_blank = true;        // disable suppress_ids_begin at the first sampled step
    std::vector<std::int32_t> suppress_tokens;     // disabled at every step
    std::vector<std::int32_t> suppress_ids_begin;  // from config.json (space and eot)
    int max_initial_timestamp_index = 50;          // first timestamp at most <|1.00|>
    std::uint64_t seed = 0;            // sampling seed (reproducible)
    bool always_beam_search = false;   // run beam search even with one beam (equals greedy; for tests)
};

struct GenerateResult {
    std::vector<std::int32_t> tokens;  // generated tokens, end-of-text and forced prefix excluded
    float score = 0.0f;                // cumulative log-prob (end-of-text included) / length^length_penalty
    float cumulative_logprob = 0.0f;
    float no_speech_prob = 0.0f;
};

// Position of <|startoftranscript|> and the length of the start sequence
// (sot and the run of special tokens up to <|notimestamps|> after it).
struct PromptLayout {
    std::size_t sot_index = 0;
    std::size_t prompt_length = 0;
};
PromptLayout prompt_layout(std::span<const std::int32_t> prompt, const DecodingTokens& tokens);

// Decodes one window. Throws Error when the prompt leaves no room for new tokens.
GenerateResult generate(DecoderSession& session, std::span<const std::int32_t> prompt,
                        const DecodingTokens& tokens, const GenerateOptions& options);

// The timestamp rules applied to one row of logits (exposed for tests):
// `sampled` are the tokens generated so far after the forced prefix.
void apply_timestamp_rules(float* logits, std::size_t vocab, std::span<const std::int32_t> sampled, int step,
                           int sample_begin, const DecodingTokens& tokens, int max_initial_timestamp_index);

// The value used to disable a token: the lowest finite float.
float disabled_logit();

}  // namespace loquanta::asr
