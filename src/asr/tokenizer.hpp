#pragma once
// The byte-level BPE tokenizer of a Whisper model folder ("tokenizer.json",
// the format of the Hugging Face tokenizers library), and the special tokens
// of Whisper looked up by their strings.
//
// Encoding: added tokens ("<|endoftext|>", "<|en|>" ...) are matched in the
// text first (leftmost, longest), the rest is split by the GPT-2 expression
// (PCRE2, Unicode classes), each piece is mapped byte -> printable character
// and merged by rank. Decoding maps the characters back to bytes; byte runs
// that are not valid UTF-8 become U+FFFD (one per maximal invalid subpart).
//
// A Tokenizer is immutable after loading; all its functions may be called
// from several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::asr {

// The largest token id accepted from a model folder's files. Real vocabularies
// hold some 52 000 tokens (the largest tokenizers of other models 260 000);
// tables indexed by id cost 32 bytes a slot, so an id of ten million alone
// would cost 320 MB.
inline constexpr std::int64_t kMaxTokenId = (std::int64_t{1} << 20) - 1;

class Tokenizer {
public:
    // Reads tokenizer.json. Throws Error naming the file and the faulty field.
    static Tokenizer read_file(const std::filesystem::path& path);
    static Tokenizer from_json(std::string_view text, const std::string& source);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Token ids of `text` (no tokens are added around it). Invalid UTF-8 in
    // the input is read as U+FFFD. With `match_added_tokens` false, text such as
    // "<|endoftext|>" is encoded as ordinary characters instead of the special token.
    std::vector<std::int32_t> encode(std::string_view text, bool match_added_tokens = true) const;
    // Text of the ids; unknown ids are skipped, special tokens appear as their strings.
    std::string decode(std::span<const std::int32_t> ids) const;

    std::optional<std::int32_t> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(std::int32_t id) const;
    // One past the largest id of the model vocabulary and the added tokens.
    std::size_t vocab_size() const;

    // The pieces the pre-tokenizer splits `text` into (before byte mapping); for tests.
    std::vector<std::string> pre_tokenize(std::string_view text) const;

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Byte-level BPE token text of raw bytes (each byte as its printable stand-in character).
std::string bytes_to_token_text(std::string_view bytes);

// Replaces each maximal invalid UTF-8 subpart with U+FFFD, as a lossy UTF-8
// decoder does (so a multi-byte character cut in half yields one U+FFFD).
std::string utf8_lossy(std::string_view bytes);

// Whisper's special tokens, found by their strings in the tokenizer.
struct SpecialTokens {
    std::int32_t eot = -1;             // <|endoftext|>
    std::int32_t sot = -1;             // <|startoftranscript|>
    std::int32_t translate = -1;       // <|translate|>
    std::int32_t transcribe = -1;      // <|transcribe|>
    std::int32_t sot_lm = -1;          // <|startoflm|>
    std::int32_t sot_prev = -1;        // <|startofprev|>
    std::int32_t no_speech = -1;       // <|nospeech|>, else <|nocaptions|>; -1 when neither exists
    std::int32_t no_timestamps = -1;   // <|notimestamps|>
    std::int32_t timestamp_begin = -1; // no_timestamps + 1 (<|0.00|>)
    // Language tokens in id order ("en", "zh", ...), the ids between sot and translate.
    std::vector<std::string> language_codes;
    std::vector<std::int32_t> language_ids;
    // True when the vocabulary holds the empty token "" that only multilingual vocabularies have.
    bool multilingual = false;

    // The id of "<|code|>", if the tokenizer has that language.
    std::optional<std::int32_t> language_id(std::string_view code) const;
    // The code of a language token id, or empty.
    std::string language_code(std::int32_t id) const;
};

// Looks every special token up; throws Error naming the first required one
// that is missing (eot, sot, transcribe, translate, startofprev, notimestamps).
SpecialTokens find_special_tokens(const Tokenizer& tokenizer);

// The ids of symbols and musical signs that are not speech (the suppression
// list that "-1" stands for), sorted and unique: single-token encodings of
// punctuation symbols with and without a leading space, the first token of
// " -" and " '", and the first token of each musical sign.
std::vector<std::int32_t> non_speech_tokens(const Tokenizer& tokenizer);

// faster-whisper's text decode: drops every id >= eot, then decodes the rest.
std::string decode_text(const Tokenizer& tokenizer, const SpecialTokens& special, std::span<const std::int32_t> ids);

}  // namespace loquanta::asr
