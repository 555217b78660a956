/*
 * Finds or downloads the checkpoint for the speech tests and scores transcripts against a
 * reference text. Fetching and lookup both take their cache folder from real_model_cache, so a
 * lookup searches where a fetch stored its files. Scoring turns both texts into normalised word
 * lists, counts the edits between them and divides by the reference length.
 */
#include "support/real_model.hpp"

#include "models/download.hpp"
#include "models/hub_cache.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#ifndef LOQUANTA_REAL_MODEL_CACHE_DEFAULT
#define LOQUANTA_REAL_MODEL_CACHE_DEFAULT "hub-cache"
#endif

namespace loquanta::test {

namespace fs = std::filesystem;

fs::path real_model_cache() {
    // A variable that is set but empty counts as unset.
    if (const char* v = std::getenv("LOQUANTA_REAL_MODEL_CACHE"); v && *v) return v;
    return LOQUANTA_REAL_MODEL_CACHE_DEFAULT;
}

fs::path fetch_real_model() {
    models::DownloadOptions options;
    options.download_root = real_model_cache();
    options.max_retries = 3;
    // A complete snapshot is used as it is; else only the files the recogniser reads are fetched.
    return models::download_model(kRealModelRepo, options);
}

std::optional<fs::path> real_model_folder(std::string& reason) {
    if (auto folder = models::local_model_path(kRealModelRepo, real_model_cache())) return folder;
    reason = std::string("the real model ") + kRealModelRepo + " is not in " + real_model_cache().string() +
             " (the real_whisper_model fixture could not fetch it: is the model hub reachable?)";
    return std::nullopt;
}

std::vector<std::string> normalised_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // Strips apostrophes from both ends, so a quoted word matches the bare one while "don't" stays
    // whole. Empty words are dropped, which makes runs of separators harmless.
    auto flush = [&] {
        while (!word.empty() && word.back() == '\'') word.pop_back();
        while (!word.empty() && word.front() == '\'') word.erase(word.begin());
        if (!word.empty()) words.push_back(word);
        word.clear();
    };
    for (const char ch : text) {
        // The character functions need a non-negative value, and plain char may be signed.
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up count as letters, which keeps UTF-8 sequences in one piece. Other
        // characters split words: "well-known" gives two.
        if (std::isalnum(c) || c >= 0x80 || c == '\'') {
            word.push_back(static_cast<char>(std::tolower(c)));
        } else {
            flush();
        }
    }
    // The last word has no separator after it.
    flush();
    return words;
}

int word_errors(const std::string& reference, const std::string& hypothesis) {
    const std::vector<std::string> r = normalised_words(reference);
    const std::vector<std::string> h = normalised_words(hypothesis);
    // Edit distance in a single row: before pass i, row[j] holds the cost of turning the first i -
    // 1 reference words into the first j hypothesis words. For "a b c" against "a c" the row goes
    // 0 1 2, 1 0 1, 2 1 1, 3 2 1, so the result is 1.
    std::vector<int> row(h.size() + 1);
    for (std::size_t j = 0; j <= h.size(); ++j) row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= r.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= h.size(); ++j) {
            // Saved before it is overwritten, since the next column needs it as its diagonal.
            const int above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[h.size()];
}

double word_error_rate(const std::string& reference, const std::string& hypothesis) {
    const std::size_t n = normalised_words(reference).size();
    // An empty reference gives 0 instead of dividing by zero. Extra words can push the rate above
    // 1.
    return n == 0 ? 0.0 : static_cast<double>(word_errors(reference, hypothesis)) / static_cast<double>(n);
}

}  // namespace loquanta::test
