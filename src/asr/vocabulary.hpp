#pragma once
// The model's vocabulary: token strings in id order, as a model folder stores
// them in "vocabulary.json" (a JSON array) or, in older conversions,
// "vocabulary.txt" (one token per line).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace loquanta::asr {

class Vocabulary {
public:
    // Reads "vocabulary.json" from the folder, else "vocabulary.txt". Throws Error.
    static Vocabulary read_folder(const std::filesystem::path& folder);
    static Vocabulary read_json_file(const std::filesystem::path& path);
    static Vocabulary read_txt_file(const std::filesystem::path& path);
    // `source` names the text in error messages.
    static Vocabulary from_json(std::string_view text, const std::string& source);
    // Lines in id order; a trailing "\r" is dropped only when every line has one.
    static Vocabulary from_txt(std::string_view text, const std::string& source);
    explicit Vocabulary(std::vector<std::string> tokens);
    Vocabulary() = default;

    std::size_t size() const { return tokens_.size(); }
    // Throws Error when the id is out of range.
    const std::string& token(std::int64_t id) const;
    // The first id of the token, if it is in the vocabulary.
    std::optional<std::int32_t> id(std::string_view token) const;
    bool contains(std::string_view token) const { return id(token).has_value(); }
    const std::vector<std::string>& tokens() const { return tokens_; }

    // JSON array text, as the converter writes vocabulary.json.
    std::string to_json() const;

private:
    std::vector<std::string> tokens_;
    std::unordered_map<std::string, std::int32_t> ids_;
};

}  // namespace loquanta::asr
