#include "asr/decoding.hpp"

#include "asr/error.hpp"
#include "asr/primitives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace loquanta::asr {

float disabled_logit() { return std::numeric_limits<float>::lowest(); }

PromptLayout prompt_layout(std::span<const std::int32_t> prompt, const DecodingTokens& tokens) {
    const auto it = std::find(prompt.begin(), prompt.end(), tokens.sot);
    if (it == prompt.end()) throw Error("generate: the prompt does not contain <|startoftranscript|>");
    PromptLayout layout;
    layout.sot_index = static_cast<std::size_t>(it - prompt.begin());
    std::size_t end = layout.sot_index;
    while (end < prompt.size() && prompt[end] >= tokens.sot && prompt[end] <= tokens.no_timestamps) ++end;
    layout.prompt_length = end;
    return layout;
}

void apply_timestamp_rules(float* logits, std::size_t vocab, std::span<const std::int32_t> sampled, int step,
                           int sample_begin, const DecodingTokens& tokens, int max_initial_timestamp_index) {
    const float off = disabled_logit();
    const auto tb = static_cast<std::size_t>(tokens.timestamp_begin);
    const auto eot = static_cast<std::size_t>(tokens.eot);
    if (tokens.no_timestamps >= 0) logits[tokens.no_timestamps] = off;

    bool check_timestamp_mass = false;
    if (step == sample_begin && sample_begin == 0) {
        // The first token must be a timestamp, and not later than the initial limit.
        std::fill(logits, logits + std::min(tb, vocab), off);
        const std::size_t last_allowed = tb + static_cast<std::size_t>(std::max(0, max_initial_timestamp_index));
        if (last_allowed + 1 < vocab) std::fill(logits + last_allowed + 1, logits + vocab, off);
    } else if (step > sample_begin && !sampled.empty()) {
        const auto last = static_cast<std::size_t>(sampled.back());
        const auto penultimate = static_cast<std::size_t>(sampled.size() >= 2 ? sampled[sampled.size() - 2] : sampled.back());
        if (last >= tb) {
            if (penultimate >= tb) {
                // A pair of timestamps closes a segment: text or end-of-text next.
                std::fill(logits + std::min(tb, vocab), logits + vocab, off);
            } else {
                // After text and a timestamp: end-of-text or a timestamp not smaller than it.
                std::fill(logits, logits + std::min(eot, vocab), off);
                std::fill(logits + tb, logits + std::min(last, vocab), off);
                check_timestamp_mass = true;
            }
        } else {
            for (auto it = sampled.rbegin(); it != sampled.rend(); ++it) {
                if (static_cast<std::size_t>(*it) >= tb) {
                    // Timestamps must increase.
                    std::fill(logits + tb, logits + std::min(static_cast<std::size_t>(*it) + 1, vocab), off);
                    break;
                }
            }
            check_timestamp_mass = true;
        }
    }
    if (!check_timestamp_mass || tb >= vocab) return;

    // When all timestamps together are more likely than any single other token, force a timestamp:
    // log-sum-exp of the timestamps against the best text logit, each minus the log-sum-exp
    // (lse) of the whole row. Subtracting the same lse keeps the order of the two, so the
    // 51 865 exponentials of lse (about 0.2 ms a row) are only worked out when the sides are
    // close enough that its rounding could decide, or a value is not finite.
    double ts_max = -std::numeric_limits<double>::infinity();
    for (std::size_t i = tb; i < vocab; ++i) ts_max = std::max(ts_max, static_cast<double>(logits[i]));
    double ts_sum = 0.0;
    for (std::size_t i = tb; i < vocab; ++i) ts_sum += std::exp(static_cast<double>(logits[i]) - ts_max);
    const double timestamp_mass = ts_max + std::log(ts_sum);
    // (Without a NaN the largest text logit is the plain loop's maximum; with one, lse decides.)
    const bool text_nan = primitives::has_nan(logits, tb);
    const double text_max =
        tb > 0 ? static_cast<double>(logits[primitives::argmax(logits, tb)]) : -std::numeric_limits<double>::infinity();
    bool force = false;
    // lse lies in [max, max + log(vocab)]; both differences round by at most 2^-53 of their size.
    const double margin = 1e-12 * (std::fabs(timestamp_mass) + std::fabs(text_max) +
                                   2.0 * std::fabs(std::max(ts_max, text_max)) + 64.0);
    if (!text_nan && std::isfinite(timestamp_mass) && std::isfinite(text_max) &&
        std::fabs(timestamp_mass - text_max) > margin) {
        force = timestamp_mass > text_max;
    } else {
        float max_logit = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < vocab; ++i) max_logit = std::max(max_logit, logits[i]);
        double sum = 0.0;
        for (std::size_t i = 0; i < vocab; ++i) sum += std::exp(static_cast<double>(logits[i]) - max_logit);
        const double lse = max_logit + std::log(sum);
        force = timestamp_mass - lse > text_max - lse;
    }
    if (force) std::fill(logits, logits + tb, off);
}

namespace {

struct Hypothesis {
    std::vector<std::int32_t> tokens;  // decoded tokens incl. the forced prefix, without end-of-text
    double cumulative = 0.0;
};

class LogitProcessor {
public:
    LogitProcessor(const DecodingTokens& tokens, const GenerateOptions& options, int sample_begin, bool timestamps)
        : tokens_(tokens), options_(options), sample_begin_(sample_begin), timestamps_(timestamps) {}

    // Applies every processor to one row; `history` are this row's decoded tokens.
    void operator()(float* logits, std::size_t vocab, std::span<const std::int32_t> history, int step) const {
        const float off = disabled_logit();
        if (options_.repetition_penalty != 1.0f) {
            for (std::int32_t id : history) {
                if (id < 0 || static_cast<std::size_t>(id) >= vocab) continue;
                float& v = logits[id];
                v = v < 0.0f ? v * options_.repetition_penalty : v / options_.repetition_penalty;
            }
        }
        const int n = options_.no_repeat_ngram_size;
        if (n > 0 && history.size() + 1 >= static_cast<std::size_t>(n)) {
            const std::size_t len = history.size();
            const std::size_t prefix = static_cast<std::size_t>(n - 1);
            for (std::size_t start = 0; start + prefix < len; ++start) {
                if (std::equal(history.begin() + static_cast<std::ptrdiff_t>(start),
                               history.begin() + static_cast<std::ptrdiff_t>(start + prefix),
                               history.end() - static_cast<std::ptrdiff_t>(prefix))) {
                    const std::int32_t banned = history[start + prefix];
                    if (banned >= 0 && static_cast<std::size_t>(banned) < vocab) logits[banned] = off;
                }
            }
        }
        for (std::int32_t id : options_.suppress_tokens) {
            if (id >= 0 && static_cast<std::size_t>(id) < vocab) logits[id] = off;
        }
        if (options_.suppress_blank && step == sample_begin_) {
            for (std::int32_t id : options_.suppress_ids_begin) {
                if (id >= 0 && static_cast<std::size_t>(id) < vocab) logits[id] = off;
            }
        }
        if (timestamps_) {
            const std::size_t begin = std::min(history.size(), static_cast<std::size_t>(sample_begin_));
            apply_timestamp_rules(logits, vocab, history.subspan(begin), step, sample_begin_, tokens_,
                                  options_.max_initial_timestamp_index);
        }
    }

private:
    const DecodingTokens& tokens_;
    const GenerateOptions& options_;
    int sample_begin_;
    bool timestamps_;
};

float no_speech_from(const float* logits, std::size_t vocab, std::int32_t no_speech) {
    if (no_speech < 0 || static_cast<std::size_t>(no_speech) >= vocab) return 0.0f;
    float mx = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < vocab; ++i) mx = std::max(mx, logits[i]);
    double sum = 0.0;
    for (std::size_t i = 0; i < vocab; ++i) sum += std::exp(static_cast<double>(logits[i]) - mx);
    return static_cast<float>(std::exp(static_cast<double>(logits[no_speech]) - mx) / sum);
}

double normalized(double cumulative, std::size_t length, float length_penalty) {
    if (length_penalty == 0.0f) return cumulative;
    return cumulative / std::pow(static_cast<double>(length), static_cast<double>(length_penalty));
}

}  // namespace

GenerateResult generate(DecoderSession& session, std::span<const std::int32_t> prompt,
                        const DecodingTokens& tokens, const GenerateOptions& options) {
    const PromptLayout layout = prompt_layout(prompt, tokens);
    const std::size_t start_step = layout.prompt_length - 1;
    const std::int32_t start_token = prompt[start_step];
    const std::span<const std::int32_t> prefix = prompt.subspan(layout.prompt_length);
    const std::span<const std::int32_t> context = prompt.subspan(0, start_step);
    const bool timestamps = start_token != tokens.no_timestamps;

    const int max_length = std::min(options.max_length, session.max_positions());
    const int max_steps = std::min(max_length / 2, max_length - static_cast<int>(start_step));
    if (max_steps <= 0 || static_cast<int>(prefix.size()) >= max_steps) {
        throw Error("generate: the prompt of " + std::to_string(prompt.size()) + " tokens leaves no room for new " +
                    "tokens within the model's " + std::to_string(max_length) +
                    " positions; shorten the initial prompt or the hotwords");
    }
    const bool sampling = options.sampling_temperature > 0.0f;
    if (sampling && options.beam_size > 1) throw Error("generate: sampling requires beam_size 1");
    const int beam = std::max(1, options.beam_size);
    const int batch = sampling ? std::max(1, options.num_hypotheses) : beam;
    const int sample_begin = static_cast<int>(prefix.size());

    GenerateResult result;
    StorageView logits;
    session.start(batch);
    const bool probe_at_prefill = layout.sot_index < start_step;
    session.prefill(context, probe_at_prefill ? static_cast<int>(layout.sot_index) : -1, logits);
    if (probe_at_prefill) {
        result.no_speech_prob = no_speech_from(logits.data<float>(), static_cast<std::size_t>(logits.dim(1)),
                                               tokens.no_speech);
    }
    if (batch > 1) session.replicate_first();

    const LogitProcessor process(tokens, options, sample_begin, timestamps);
    std::vector<Hypothesis> alive(static_cast<std::size_t>(batch));
    std::vector<std::int32_t> input(static_cast<std::size_t>(batch), start_token);
    std::vector<Hypothesis> finished;
    std::vector<bool> done(static_cast<std::size_t>(batch), false);
    std::mt19937_64 rng(options.seed);
    std::vector<float> probs;
    std::vector<int> parents(static_cast<std::size_t>(batch));

    struct Candidate {
        double score;
        int beam;
        std::int32_t token;
    };
    std::vector<Candidate> candidates;
    // The beam search passes over the vocabulary in blocks, each with its largest log-probability.
    constexpr std::size_t kBlock = 256;
    std::vector<float> block_tops;

    for (int step = 0; step < max_steps; ++step) {
        session.step(input, logits);
        const auto vocab = static_cast<std::size_t>(logits.dim(1));
        float* all = logits.data<float>();
        if (step == 0 && !probe_at_prefill) result.no_speech_prob = no_speech_from(all, vocab, tokens.no_speech);
        const bool last_step = step == max_steps - 1;

        if (step < sample_begin) {
            // Forced prefix: every sequence takes the next prefix token.
            for (int b = 0; b < batch; ++b) {
                alive[b].tokens.push_back(prefix[static_cast<std::size_t>(step)]);
                input[b] = prefix[static_cast<std::size_t>(step)];
            }
            continue;
        }

        // Beam search expands every beam (only the first at the first step).
        const bool beam_search = beam > 1 || (options.always_beam_search && !sampling);
        const int expand = step == sample_begin ? 1 : beam;
        const std::size_t blocks = (vocab + kBlock - 1) / kBlock;
        if (beam_search) block_tops.resize(static_cast<std::size_t>(expand) * blocks);
        // Each row's rules read only that row and its own history: the threads
        // share the rows. A beam's rows are scored there too, each while it is
        // still in its thread's cache: the log-softmax, then the largest value
        // of each block of the vocabulary for the search below.
        primitives::parallel_for(batch, [&](std::int64_t b, int) {
            float* row = all + b * static_cast<std::int64_t>(vocab);
            process(row, vocab, alive[static_cast<std::size_t>(b)].tokens, step);
            if (!beam_search || b >= expand) return;
            primitives::log_softmax(row, vocab);
            float* tops = block_tops.data() + b * static_cast<std::int64_t>(blocks);
            for (std::size_t v0 = 0; v0 < vocab; v0 += kBlock) {
                tops[v0 / kBlock] = row[v0 + primitives::argmax(row + v0, std::min(kBlock, vocab - v0))];
            }
        });

        if (beam_search) {
            // Keep 2 x beam candidates: the best of all (beam, token) pairs, best first. The order is
            // total (score, then beam, then token), so keeping a short sorted list
            // while scanning picks exactly what sorting every pair would.
            candidates.clear();
            const std::size_t keep =
                std::min(static_cast<std::size_t>(expand) * vocab, static_cast<std::size_t>(2 * beam));
            const auto better = [](const Candidate& a, const Candidate& c) {
                if (a.score != c.score) return a.score > c.score;
                if (a.beam != c.beam) return a.beam < c.beam;
                return a.token < c.token;
            };
            // Nearly all of the vocabulary falls short of a full list's last
            // entry: a block whose largest value would not beat it is passed
            // over whole. Sums only grow with the value and the entry only
            // rises, so this skips exactly what the test per value would.
            for (int b = 0; b < expand; ++b) {
                float* row = all + b * vocab;
                const float* tops = block_tops.data() + static_cast<std::size_t>(b) * blocks;
                for (std::size_t v0 = 0; v0 < vocab; v0 += kBlock) {
                    const std::size_t v1 = std::min(vocab, v0 + kBlock);
                    if (candidates.size() == keep) {
                        // A NaN in front makes `top` NaN: the block is then scanned.
                        const float top = tops[v0 / kBlock];
                        if (alive[b].cumulative + top < candidates.back().score) continue;
                    }
                    for (std::size_t v = v0; v < v1; ++v) {
                        const Candidate c{alive[b].cumulative + row[v], b, static_cast<std::int32_t>(v)};
                        if (candidates.size() == keep) {
                            if (!better(c, candidates.back())) continue;
                            candidates.pop_back();
                        }
                        candidates.insert(std::upper_bound(candidates.begin(), candidates.end(), c, better), c);
                    }
                }
            }
            std::vector<Hypothesis> next;
            next.reserve(static_cast<std::size_t>(beam));
            std::size_t extra = static_cast<std::size_t>(beam);
            auto push_candidate = [&](const Candidate& c) {
                Hypothesis h = alive[c.beam];
                h.tokens.push_back(c.token);
                h.cumulative = c.score;
                parents[next.size()] = c.beam;
                next.push_back(std::move(h));
            };
            for (std::size_t k = 0; k < std::min(keep, static_cast<std::size_t>(beam)); ++k) {
                const Candidate& c = candidates[k];
                if (c.token == tokens.eot || last_step) {
                    Hypothesis h = alive[c.beam];
                    if (c.token != tokens.eot) h.tokens.push_back(c.token);
                    h.cumulative = c.score;
                    finished.push_back(std::move(h));
                    while (extra < keep && candidates[extra].token == tokens.eot) ++extra;
                    if (extra < keep && !last_step) push_candidate(candidates[extra++]);
                } else {
                    push_candidate(c);
                }
            }
            const auto wanted = static_cast<std::size_t>(std::lround(beam * static_cast<double>(options.patience)));
            if (last_step || finished.size() >= std::max<std::size_t>(1, wanted) || next.empty()) break;
            while (next.size() < static_cast<std::size_t>(beam)) {
                // Not enough live candidates: pad with a copy that can never win.
                Hypothesis h = next.front();
                h.cumulative = -std::numeric_limits<double>::infinity();
                parents[next.size()] = parents[0];
                next.push_back(std::move(h));
            }
            session.reorder(parents);
            alive = std::move(next);
            for (int b = 0; b < beam; ++b) input[b] = alive[b].tokens.back();
            continue;
        }

        // Greedy search or independent sampling, one token per sequence.
        bool all_done = true;
        for (int b = 0; b < batch; ++b) {
            if (done[b]) {
                input[b] = tokens.eot;
                continue;
            }
            float* row = all + b * vocab;
            std::int32_t chosen = 0;
            if (sampling) {
                // Sample from softmax(logits / T); score with the plain log-softmax.
                probs.assign(row, row + vocab);
                const float inv_t = 1.0f / options.sampling_temperature;
                for (float& p : probs) p = p == disabled_logit() ? p : p * inv_t;
                primitives::softmax_rows(probs.data(), 1, static_cast<std::ptrdiff_t>(vocab),
                                         static_cast<std::ptrdiff_t>(vocab), nullptr);
                primitives::log_softmax(row, vocab);
                std::uniform_real_distribution<double> uniform(0.0, 1.0);
                double u = uniform(rng);
                std::size_t pick = vocab - 1;
                for (std::size_t v = 0; v < vocab; ++v) {
                    u -= probs[v];
                    if (u < 0.0) {
                        pick = v;
                        break;
                    }
                }
                chosen = static_cast<std::int32_t>(pick);
            } else {
                primitives::log_softmax(row, vocab);
                chosen = static_cast<std::int32_t>(primitives::argmax(row, vocab));
            }
            alive[b].cumulative += row[chosen];
            if (chosen == tokens.eot || last_step) {
                if (chosen != tokens.eot) alive[b].tokens.push_back(chosen);
                done[b] = true;
                input[b] = tokens.eot;
            } else {
                alive[b].tokens.push_back(chosen);
                input[b] = chosen;
                all_done = false;
            }
        }
        if (all_done) break;
    }
    if (finished.empty()) finished = std::move(alive);

    // The best hypothesis by normalised score; ties keep the earlier one.
    const Hypothesis* best = nullptr;
    double best_score = -std::numeric_limits<double>::infinity();
    for (const Hypothesis& h : finished) {
        const std::size_t length = h.tokens.size() - std::min(h.tokens.size(), prefix.size());
        const double score = normalized(h.cumulative, length, options.length_penalty);
        if (best == nullptr || score > best_score) {
            best = &h;
            best_score = score;
        }
    }
    if (best != nullptr) {
        result.tokens.assign(best->tokens.begin() + static_cast<std::ptrdiff_t>(std::min(best->tokens.size(), prefix.size())),
                             best->tokens.end());
        result.cumulative_logprob = static_cast<float>(best->cumulative);
        result.score = static_cast<float>(best_score);
    }
    return result;
}

}  // namespace loquanta::asr
