// Learning from an edit compares the committed text with the edited one word by
// word; a long dictation (10,000 words) must still compare well under a second.
// Run: bench_personal  (prints the median of the repetitions)

#include "personal/learn.hpp"
#include "util/sequence_matcher.hpp"
#include "util/text.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace loquanta;

namespace {

// Words drawn with a Zipf-like law from `vocabulary` distinct words, as in real prose
// ("the" is frequent, most words rare).
std::vector<std::string> prose(std::size_t n, std::size_t vocabulary, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<double> weights;
    for (std::size_t r = 1; r <= vocabulary; ++r) weights.push_back(1.0 / static_cast<double>(r));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::vector<std::string> words;
    for (std::size_t i = 0; i < n; ++i) words.push_back("w" + std::to_string(pick(rng)));
    return words;
}

// The user's edit: about `percent` % of the words replaced, deleted or followed by an insertion.
std::vector<std::string> edit(const std::vector<std::string>& words, int percent, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> roll(0, 299);
    std::vector<std::string> out;
    for (const auto& w : words) {
        const int r = roll(rng);
        if (r < percent) {
            out.push_back("Fixed" + std::to_string(r));
        } else if (r < 2 * percent) {
            continue;
        } else if (r < 3 * percent) {
            out.push_back(w);
            out.push_back("added");
        } else {
            out.push_back(w);
        }
    }
    return out;
}

void BM_MatcherOnEdit(benchmark::State& state) {
    const auto vocabulary = static_cast<std::size_t>(state.range(1));
    const auto a = prose(static_cast<std::size_t>(state.range(0)), vocabulary, 1);
    const auto b = edit(a, 2, 2);
    for (auto _ : state) {
        util::SequenceMatcher m(a, b, {}, false);
        benchmark::DoNotOptimize(m.get_opcodes().size());
    }
    state.SetLabel(std::to_string(a.size()) + " words, " + std::to_string(vocabulary) + " distinct");
}

void BM_DeriveOnEdit(benchmark::State& state) {
    const auto a = prose(static_cast<std::size_t>(state.range(0)), 2000, 3);
    const std::string original = util::join(a, " ");
    const std::string edited = util::join(edit(a, 2, 4), " ");
    for (auto _ : state) benchmark::DoNotOptimize(personal::derive(original, edited).corrections.size());
    state.SetLabel(std::to_string(a.size()) + " words");
}

// The paste path: a few hundred learned rules on one 60-word utterance.
void BM_ApplyCorrections(benchmark::State& state) {
    util::Json rules = util::Json::array();
    for (int i = 0; i < state.range(0); ++i) {
        rules.push_back({{"from", "w" + std::to_string(i) + " x"}, {"to", "Fixed"}, {"case", "preserve"}});
    }
    const std::string text = util::join(prose(60, 500, 5), " ");
    for (auto _ : state) benchmark::DoNotOptimize(personal::apply_corrections(text, rules));
    state.SetLabel(std::to_string(state.range(0)) + " rules");
}

}  // namespace

BENCHMARK(BM_MatcherOnEdit)->Args({10000, 2000})->Args({10000, 20})->Unit(benchmark::kMillisecond)
    ->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeriveOnEdit)->Arg(10000)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ApplyCorrections)->Arg(300)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
