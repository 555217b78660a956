#include "asr/vocabulary.hpp"

#include "asr/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

#include <utility>

namespace loquanta::asr {

namespace fs = std::filesystem;

namespace {

// Large multilingual vocabularies are about 1 MB; anything beyond this is not a vocabulary.
constexpr std::uintmax_t kMaxVocabularyBytes = 64u << 20;

std::string read_text(const fs::path& path) {
    auto r = util::read_file(path, kMaxVocabularyBytes);
    if (!r.data) throw Error(path.string() + ": cannot read: " + r.error);
    return std::move(*r.data);
}

}  // namespace

Vocabulary::Vocabulary(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {
    if (tokens_.size() > static_cast<std::size_t>(INT32_MAX)) throw Error("vocabulary too large");
    ids_.reserve(tokens_.size());
    for (std::size_t i = 0; i < tokens_.size(); ++i) ids_.emplace(tokens_[i], static_cast<std::int32_t>(i));
}

Vocabulary Vocabulary::read_folder(const fs::path& folder) {
    const fs::path json = folder / "vocabulary.json";
    std::error_code ec;
    if (fs::exists(json, ec)) return read_json_file(json);
    const fs::path txt = folder / "vocabulary.txt";
    if (fs::exists(txt, ec)) return read_txt_file(txt);
    throw Error(folder.string() + ": no vocabulary.json or vocabulary.txt in the model folder");
}

Vocabulary Vocabulary::read_json_file(const fs::path& path) { return from_json(read_text(path), path.string()); }

Vocabulary Vocabulary::read_txt_file(const fs::path& path) { return from_txt(read_text(path), path.string()); }

Vocabulary Vocabulary::from_json(std::string_view text, const std::string& source) {
    auto parsed = util::parse_json(text);
    if (!parsed.value) throw Error(source + ": invalid JSON: " + parsed.error);
    const util::Json& array = *parsed.value;
    if (!array.is_array()) throw Error(source + ": expected a JSON array of token strings");
    std::vector<std::string> tokens;
    tokens.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (!array[i].is_string()) throw Error(source + ": entry " + std::to_string(i) + " is not a string");
        tokens.push_back(array[i].get<std::string>());
    }
    if (tokens.empty()) throw Error(source + ": the vocabulary is empty");
    return Vocabulary(std::move(tokens));
}

Vocabulary Vocabulary::from_txt(std::string_view text, const std::string& source) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        lines.emplace_back(text.substr(pos, end - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    bool all_cr = !lines.empty();
    for (const auto& line : lines) all_cr = all_cr && !line.empty() && line.back() == '\r';
    if (all_cr)
        for (auto& line : lines) line.pop_back();
    if (lines.empty()) throw Error(source + ": the vocabulary is empty");
    return Vocabulary(std::move(lines));
}

const std::string& Vocabulary::token(std::int64_t id) const {
    if (id < 0 || static_cast<std::uint64_t>(id) >= tokens_.size())
        throw Error("token id " + std::to_string(id) + " is outside the vocabulary of " +
                    std::to_string(tokens_.size()) + " tokens");
    return tokens_[static_cast<std::size_t>(id)];
}

std::optional<std::int32_t> Vocabulary::id(std::string_view token) const {
    auto it = ids_.find(std::string(token));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

std::string Vocabulary::to_json() const {
    util::Json array = util::Json::array();
    for (const auto& t : tokens_) array.push_back(t);
    util::DumpOptions opts;
    opts.ensure_ascii = false;
    return util::dump_json(array, opts);
}

}  // namespace loquanta::asr
