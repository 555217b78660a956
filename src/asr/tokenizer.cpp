/*
 * Turns a tokenizer.json into lookup tables and uses them to convert text to token ids and back.
 * Loading checks each field the encoder depends on and throws on the first mismatch, so the encode
 * path can index its tables without further tests. Encoding runs from encode through encode_plain
 * and split_pieces to bpe, which appends ids to one shared output vector; decoding gathers the
 * bytes of all ids before it repairs UTF-8. The helpers at the end use only the public lookups to
 * find special tokens and to build a suppression list.
 */
#include "asr/tokenizer.hpp"

#include "asr/error.hpp"
#include "util/files.hpp"
#include <nlohmann/json.hpp>
#include "util/text.hpp"

// Must be defined before pcre2.h is included: it makes the generic pcre2_ names refer to the 8-bit
// library, whose code units match the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <utility>

namespace loquanta::asr {

namespace fs = std::filesystem;

namespace {

// The GPT-2 split expression of the ByteLevel pre-tokenizer.
constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// 64 * 1048576 = 67108864 bytes, the limit handed to the file reader.
constexpr std::uintmax_t kMaxTokenizerBytes = 64u << 20;
constexpr int kMaxTokenizerDepth = 64;

// GPT-2's reversible map from bytes to printable characters: printable Latin-1
// bytes stand for themselves, the others take code points from U+0100 upwards.
struct ByteMap {
    std::array<std::string, 256> byte_to_text;       // UTF-8 of the character for each byte
    std::unordered_map<char32_t, std::uint8_t> char_to_byte;

    // The 68 bytes outside the printable ranges are numbered in byte order from 256. Newline (10)
    // becomes U+010A and space (32) U+0120; 0x7F is the 34th such byte and becomes U+0121.
    // Printable bytes stay below 256, so no two bytes share a character and the map can be
    // inverted.
    ByteMap() {
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + next++);
            std::string utf8;
            util::append_utf8(utf8, cp);
            byte_to_text[static_cast<std::size_t>(b)] = utf8;
            char_to_byte[cp] = static_cast<std::uint8_t>(b);
        }
    }
};

// Built on the first call and shared from then on; initialisation of a function-local static is
// thread-safe, and the map is const afterwards.
const ByteMap& byte_map() {
    static const ByteMap map;
    return map;
}

// Packs an ordered pair into one hash key, left id in the high half: (5, 7) gives 5 * 2^32 + 7,
// which differs from (7, 5). The casts through uint32_t stop a negative id from sign-extending
// over the other half.
std::uint64_t pair_key(std::int32_t a, std::int32_t b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

// What an adjacent pair turns into: merged is the id of the joined token, and a lower rank is
// applied earlier.
struct Merge {
    std::int32_t rank;
    std::int32_t merged;
};

struct AddedToken {
    std::string content;
    std::int32_t id;
};

// Lets unique_ptr own the PCRE2 handles, so they are released when an Error is thrown as well.
struct PcreCodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct PcreMatchDeleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

}  // namespace

// Everything from_json fills in. The encoding methods are const and only read it, which is what
// allows one tokenizer to serve several threads.
struct Tokenizer::Impl {
    std::string source;
    std::unordered_map<std::string, std::int32_t> vocab;  // model vocabulary (byte-level strings)
    std::vector<std::string> id_to_text;                  // model vocabulary and added tokens by id
    // Needed because the ids may have gaps: a gap has an empty string in id_to_text, which by
    // itself would look like a token with empty text.
    std::vector<bool> present_;  // which ids have a token
    std::unordered_map<std::uint64_t, Merge> merges;
    // Indexed by raw byte value; gives the id bpe starts from for that byte.
    std::array<std::int32_t, 256> byte_ids{};
    std::vector<AddedToken> added;  // longest first, for leftmost-longest matching
    std::unordered_map<std::string, std::int32_t> added_ids;
    bool add_prefix_space = false;
    bool use_regex = true;
    bool ignore_merges = false;
    std::unique_ptr<pcre2_code, PcreCodeDeleter> regex;

    void split_pieces(std::string_view text, std::vector<std::string>& out) const;
    void bpe(std::string_view piece, std::vector<std::int32_t>& out) const;
    void encode_plain(std::string_view text, std::vector<std::int32_t>& out) const;
};

namespace {

// Being noreturn, it can end a function that returns a value, as merge_parts does.
[[noreturn]] void fail(const std::string& source, const std::string& what) { throw Error(source + ": " + what); }

// tokenizer.json holds objects with some 50 000 keys: it is read with the
// map-based JSON type, whose lookups stay fast at that size.
using Json = nlohmann::json;

// Returns a pointer into the given object, valid only while that JSON tree lives unchanged. A
// non-object gives null just like a missing key, so callers need no separate type check first.
const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
// A value of the wrong type counts as absent, here and in the two getters below. With
// value_or(false), "ignore_merges": "yes" therefore reads as false rather than raising an error.
std::optional<bool> get_bool(const Json& object, const char* key) {
    const Json* v = find_member(object, key);
    return v && v->is_boolean() ? std::optional<bool>(v->get<bool>()) : std::nullopt;
}
std::optional<std::string> get_string(const Json& object, const char* key) {
    const Json* v = find_member(object, key);
    return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}
std::optional<std::int64_t> get_int(const Json& object, const char* key) {
    const Json* v = find_member(object, key);
    return v && v->is_number_integer() ? std::optional<std::int64_t>(v->get<std::int64_t>()) : std::nullopt;
}

// A merges entry is "left right" (older files) or ["left", "right"] (newer ones).
std::pair<std::string, std::string> merge_parts(const Json& entry, const std::string& source, std::size_t index) {
    if (entry.is_string()) {
        const std::string s = entry.get<std::string>();
        const std::size_t space = s.find(' ');
        // One space is an unambiguous separator because the byte-level alphabet writes the space
        // byte as U+0120; a second space means the entry is not in that form.
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
            fail(source, "model.merges[" + std::to_string(index) + "] is not two tokens separated by one space");
        return {s.substr(0, space), s.substr(space + 1)};
    }
    if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string())
        return {entry[0].get<std::string>(), entry[1].get<std::string>()};
    fail(source, "model.merges[" + std::to_string(index) + "] is neither \"a b\" nor [\"a\", \"b\"]");
}

// Gives an empty string for a non-object or a missing type. The callers differ in what they make
// of that: an untyped model is accepted as BPE, while an untyped pre-tokenizer is refused.
std::string type_of(const Json& object) {
    if (!object.is_object()) return "";
    return get_string(object, "type").value_or("");
}

}  // namespace

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to destroy it. A moved-from Tokenizer has a null impl_ and may only be assigned to or
// destroyed.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Tokenizer Tokenizer::read_file(const fs::path& path) {
    auto r = util::read_file(path, kMaxTokenizerBytes);
    if (!r.data) throw Error(path.string() + ": cannot read: " + r.error);
    return from_json(*r.data, path.string());
}

// Order matters below: the vocabulary and added tokens fix the largest id, which sizes the id
// tables, and byte ids and merges are then resolved against the finished vocabulary. The Impl
// stays in a local unique_ptr until the end, so a failure leaves no half-built tokenizer behind.
Tokenizer Tokenizer::from_json(std::string_view text, const std::string& source) {
    // Real files nest a handful of levels; without a bound, megabytes of "["
    // build gigabytes of empty arrays before the parser finds the end.
    struct TooDeep {};
    // The parser reports a container's depth before entering it, with the root at 0. So 64 nested
    // levels pass and the opening of the 65th throws. Returning true keeps every parsed value.
    const auto bounded = [](int depth, nlohmann::json::parse_event_t event, Json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxTokenizerDepth)
            throw TooDeep{};
        return true;
    };
    Json root;
    try {
        // With exceptions off, a syntax error yields a discarded value, tested below. TooDeep
        // comes from the callback, not from the parser, and so still propagates to the catch.
        root = Json::parse(text, bounded, /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        fail(source, "invalid JSON: nested deeper than " + std::to_string(kMaxTokenizerDepth) + " levels");
    }
    if (root.is_discarded()) fail(source, "invalid JSON");
    if (!root.is_object()) fail(source, "expected a JSON object");

    auto impl = std::make_unique<Impl>();
    impl->source = source;

    const Json* model = find_member(root, "model");
    if (!model || !model->is_object()) fail(source, "missing \"model\" object");
    const std::string model_type = type_of(*model);
    if (!model_type.empty() && model_type != "BPE") fail(source, "model.type is \"" + model_type + "\", expected \"BPE\"");
    impl->ignore_merges = get_bool(*model, "ignore_merges").value_or(false);
    // bpe works on bare byte symbols and adds no marker to them, so a vocabulary that relies on
    // such a marker would be encoded wrongly. An empty string means the marker is unused and
    // passes.
    for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (auto v = get_string(*model, key); v && !v->empty())
            fail(source, std::string("model.") + key + " is not supported by this byte-level BPE reader");
    }

    // Normalizer and pre-tokenizer: byte-level BPE has no normalizer and one ByteLevel step.
    if (const Json* norm = find_member(root, "normalizer"); norm && !norm->is_null())
        fail(source, "normalizer \"" + type_of(*norm) + "\" is not supported (byte-level BPE has none)");
    const Json* pre = find_member(root, "pre_tokenizer");
    if (!pre || type_of(*pre) != "ByteLevel")
        fail(source, "pre_tokenizer must be ByteLevel, found \"" + (pre ? type_of(*pre) : std::string("none")) + "\"");
    impl->add_prefix_space = get_bool(*pre, "add_prefix_space").value_or(false);
    impl->use_regex = get_bool(*pre, "use_regex").value_or(true);
    if (const Json* dec = find_member(root, "decoder"); dec && !dec->is_null() && type_of(*dec) != "ByteLevel")
        fail(source, "decoder \"" + type_of(*dec) + "\" is not supported (expected ByteLevel)");

    // Model vocabulary.
    const Json* vocab = find_member(*model, "vocab");
    if (!vocab || !vocab->is_object() || vocab->empty()) fail(source, "missing or empty model.vocab");
    // Tracked in 64 bits over both the vocabulary and the added tokens. The vocabulary is known to
    // be non-empty, so the value is at least 0 once its loop ends.
    std::int64_t max_id = -1;
    impl->vocab.reserve(vocab->size());
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        if (!it.value().is_number_integer()) fail(source, "model.vocab[\"" + it.key() + "\"] is not an integer id");
        const auto id = it.value().get<std::int64_t>();
        // Checked before narrowing to int32_t. The upper bound also limits the tables allocated
        // below, whose size follows the largest id and not the number of tokens.
        if (id < 0 || id > kMaxTokenId)
            fail(source, "model.vocab id " + std::to_string(id) + " is out of range (0 to " + std::to_string(kMaxTokenId) + ")");
        impl->vocab.emplace(it.key(), static_cast<std::int32_t>(id));
        max_id = std::max(max_id, id);
    }

    // Added tokens (special tokens and the like).
    std::vector<std::pair<std::int32_t, std::string>> added_list;
    if (const Json* added = find_member(root, "added_tokens"); added && !added->is_null()) {
        if (!added->is_array()) fail(source, "added_tokens is not an array");
        for (std::size_t i = 0; i < added->size(); ++i) {
            const Json& t = (*added)[i];
            auto id = get_int(t, "id");
            auto content = get_string(t, "content");
            // Empty content must be refused: encode advances by the length of the matched token,
            // and an empty match would keep it at the same position forever.
            if (!id || !content || content->empty() || *id < 0 || *id > kMaxTokenId)
                fail(source, "added_tokens[" + std::to_string(i) + "] lacks a valid id (0 to " +
                                 std::to_string(kMaxTokenId) + ") or content");
            added_list.emplace_back(static_cast<std::int32_t>(*id), *content);
            max_id = std::max(max_id, *id);
        }
    }

    // One slot for each id from 0 to the largest: ids 0, 1 and 5 give six slots, with 2, 3 and 4
    // left marked as not present.
    const auto n_ids = static_cast<std::size_t>(max_id + 1);
    impl->id_to_text.assign(n_ids, std::string());
    std::vector<bool> present(n_ids, false);
    for (const auto& [text_, id] : impl->vocab) {
        impl->id_to_text[static_cast<std::size_t>(id)] = text_;
        present[static_cast<std::size_t>(id)] = true;
    }
    // Runs after the vocabulary loop so that an added token's content wins when both define the
    // same id.
    for (const auto& [id, content] : added_list) {
        impl->id_to_text[static_cast<std::size_t>(id)] = content;
        present[static_cast<std::size_t>(id)] = true;
        impl->added_ids[content] = id;
        impl->added.push_back({content, id});
    }
    // encode takes the first entry that matches, so a longer token has to come before any that is
    // its prefix: "abc" before "ab". The stable sort keeps file order among equal lengths.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    impl->present_ = std::move(present);

    // Every byte must have a token of its own, or some text could not be encoded.
    const ByteMap& bm = byte_map();
    for (int b = 0; b < 256; ++b) {
        auto it = impl->vocab.find(bm.byte_to_text[static_cast<std::size_t>(b)]);
        if (it == impl->vocab.end())
            fail(source, "model.vocab lacks the token for byte " + std::to_string(b) + " (not a byte-level vocabulary)");
        // Since all 256 entries get filled, bpe can turn any byte into a symbol without a failure
        // path.
        impl->byte_ids[static_cast<std::size_t>(b)] = it->second;
    }

    // Merges, ranked by their position.
    const Json* merges = find_member(*model, "merges");
    if (!merges || !merges->is_array()) fail(source, "missing model.merges");
    impl->merges.reserve(merges->size());
    for (std::size_t i = 0; i < merges->size(); ++i) {
        auto [left, right] = merge_parts((*merges)[i], source, i);
        auto l = impl->vocab.find(left);
        auto r = impl->vocab.find(right);
        auto m = impl->vocab.find(left + right);
        if (l == impl->vocab.end() || r == impl->vocab.end() || m == impl->vocab.end())
            fail(source, "model.merges[" + std::to_string(i) + "] uses a token outside model.vocab");
        // emplace ignores a key that is already there, so a repeated pair keeps its first and
        // therefore lowest rank.
        impl->merges.emplace(pair_key(l->second, r->second), Merge{static_cast<std::int32_t>(i), m->second});
    }

    int err = 0;
    PCRE2_SIZE err_offset = 0;
    // PCRE2_UTF makes the expression work on characters instead of bytes. PCRE2_UCP extends \s and
    // \S to Unicode white space; without it a no-break space would fall into the punctuation
    // class.
    impl->regex.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kGpt2Pattern), PCRE2_ZERO_TERMINATED,
                                    PCRE2_UTF | PCRE2_UCP, &err, &err_offset, nullptr));
    if (!impl->regex) throw Error("cannot compile the pre-tokenizer expression (PCRE2 error " + std::to_string(err) + ")");
    pcre2_jit_compile(impl->regex.get(), PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
    return Tokenizer(std::move(impl));
}

// Appends pieces that, joined, give back the text exactly. The text must be valid UTF-8, because
// matching in UTF mode reports an error on anything else; both public callers sanitize it first.
// For "Hello", two spaces and "world" the pieces are "Hello", " " and " world": the lookahead
// makes the white-space run give up its last space to the word.
void Tokenizer::Impl::split_pieces(std::string_view text, std::vector<std::string>& out) const {
    if (!use_regex) {
        out.emplace_back(text);
        return;
    }
    // Created for each call because a match writes its offsets here; the compiled expression is
    // only read and can be shared between threads.
    std::unique_ptr<pcre2_match_data, PcreMatchDeleter> md(pcre2_match_data_create_from_pattern(regex.get(), nullptr));
    if (!md) throw Error("out of memory for a pattern match");
    PCRE2_SIZE pos = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    while (pos < text.size()) {
        // The whole text is passed with a start offset, so the offsets returned count from the
        // start of the text and can be used directly in substr.
        const int rc = pcre2_match(regex.get(), subject, text.size(), pos, 0, md.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            out.emplace_back(text.substr(pos));
            break;
        }
        if (rc < 0) throw Error("pre-tokenizer match failed (PCRE2 error " + std::to_string(rc) + ")");
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        if (ov[0] > pos) out.emplace_back(text.substr(pos, ov[0] - pos));  // a gap the expression skipped
        if (ov[1] == ov[0]) {  // cannot happen with this expression; guard against looping
            out.emplace_back(text.substr(ov[0]));
            break;
        }
        out.emplace_back(text.substr(ov[0], ov[1] - ov[0]));
        pos = ov[1];
    }
}

// Starts from one symbol per byte and repeatedly applies the best merge. With (a, b) at rank 0 and
// (ab, ab) at rank 1, "abab" goes from [a, b, a, b] to [ab, ab] to [abab]. Each round rescans the
// piece, because a merge creates new neighbours that may have a rank of their own.
void Tokenizer::Impl::bpe(std::string_view piece, std::vector<std::int32_t>& out) const {
    if (piece.empty()) return;
    const ByteMap& bm = byte_map();
    // A piece that is a vocabulary entry as a whole is emitted at once, whatever the merges would
    // give. If it is not, the ordinary merging below still runs.
    if (ignore_merges) {
        std::string mapped;
        // The cast matters where char is signed: byte 0xE9 would otherwise be a negative index.
        for (const char c : piece) mapped += bm.byte_to_text[static_cast<unsigned char>(c)];
        if (auto it = vocab.find(mapped); it != vocab.end()) {
            out.push_back(it->second);
            return;
        }
    }
    std::vector<std::int32_t> symbols;
    symbols.reserve(piece.size());
    for (const char c : piece) symbols.push_back(byte_ids[static_cast<unsigned char>(c)]);
    // Merge the lowest-ranked adjacent pair, every occurrence left to right, until none is left.
    while (symbols.size() > 1) {
        // The rank is the merge's position in the file, so two different pairs never tie and the
        // minimum is unique.
        std::int32_t best_rank = std::numeric_limits<std::int32_t>::max();
        std::uint64_t best_key = 0;
        std::int32_t best_merged = -1;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = merges.find(pair_key(symbols[i], symbols[i + 1]));
            if (it != merges.end() && it->second.rank < best_rank) {
                best_rank = it->second.rank;
                best_key = it->first;
                best_merged = it->second.merged;
            }
        }
        // Merged ids are never negative, so -1 can only mean that no adjacent pair has a merge.
        if (best_merged < 0) break;
        // Compacts in place: w never runs ahead of i, so no symbol is overwritten before it is
        // read.
        std::size_t w = 0;
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && pair_key(symbols[i], symbols[i + 1]) == best_key) {
                symbols[w++] = best_merged;
                // Skips the right half of the pair, so occurrences cannot overlap: [a, a, a] with
                // a merge for (a, a) becomes [aa, a].
                ++i;
            } else {
                symbols[w++] = symbols[i];
            }
        }
        symbols.resize(w);
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
}

// Encodes text that holds no added token to be matched. encode calls it for each stretch between
// added tokens, so a configured prefix space goes before each non-empty stretch, not just before
// the start of the input.
void Tokenizer::Impl::encode_plain(std::string_view text, std::vector<std::int32_t>& out) const {
    if (text.empty()) return;
    std::string prefixed;
    if (add_prefix_space && text.front() != ' ') {
        prefixed = " " + std::string(text);
        // The view now points into prefixed, which therefore has to live until the pieces have
        // been copied out.
        text = prefixed;
    }
    std::vector<std::string> pieces;
    split_pieces(text, pieces);
    for (const auto& p : pieces) bpe(p, out);
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text, bool match_added_tokens) const {
    // rest is a view into this string, so the copy must stay alive for the whole function.
    const std::string clean = util::sanitize_utf8(text);
    std::vector<std::int32_t> ids;
    std::string_view rest(clean);
    if (!match_added_tokens || impl_->added.empty()) {
        impl_->encode_plain(rest, ids);
        return ids;
    }
    // Leftmost-longest matching of the added tokens; the text between them is encoded normally.
    std::size_t start = 0;
    // start marks the first byte not yet encoded and pos the place being tested. In "hi<|en|>" the
    // token is found at pos 2: "hi" is encoded, the id is pushed, and both move to 8.
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const AddedToken* hit = nullptr;
        for (const AddedToken& t : impl_->added) {
            // compare shortens its range at the end of the text, so a token longer than what
            // remains is simply unequal.
            if (rest.compare(pos, t.content.size(), t.content) == 0) {
                hit = &t;
                break;
            }
        }
        if (!hit) {
            // Steps by bytes, yet no match can begin inside a character: token contents come from
            // parsed JSON and are valid UTF-8, so they never start with a continuation byte.
            ++pos;
            continue;
        }
        impl_->encode_plain(rest.substr(start, pos - start), ids);
        ids.push_back(hit->id);
        pos += hit->content.size();
        start = pos;
    }
    impl_->encode_plain(rest.substr(start), ids);
    return ids;
}

std::string bytes_to_token_text(std::string_view bytes) {
    const ByteMap& bm = byte_map();
    std::string out;
    for (const char c : bytes) out += bm.byte_to_text[static_cast<unsigned char>(c)];
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (Unicode table 3-7).
        std::size_t len = 0;
        // The narrowed ranges exclude encodings that have the right shape but are invalid: after
        // E0 and F0 the overlong forms, after ED the surrogates, after F4 values above U+10FFFF.
        // Lead bytes C0, C1 and F5 upwards match no branch and keep len 0.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) { len = 3; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) { len = 3; hi = 0x9F; }
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) { len = 4; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) { len = 4; hi = 0x8F; }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // k counts the bytes accepted so far and stops before the offending one, which is then
        // read again as a new start. E2 82 41 gives one U+FFFD followed by "A". As k is at least
        // 1, the outer loop always advances.
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            const unsigned char c = byte(i + k);
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
        }
        if (k == len) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";  // the maximal subpart counts as one
        }
        i += k;
    }
    return out;
}

std::string Tokenizer::decode(std::span<const std::int32_t> ids) const {
    const ByteMap& bm = byte_map();
    // UTF-8 is repaired only after all tokens are joined, since a character may be split between
    // them: C3 from one token and A9 from the next form one valid character, but would give two
    // U+FFFD if handled separately.
    std::string bytes;
    for (const std::int32_t id : ids) {
        if (id < 0 || static_cast<std::size_t>(id) >= impl_->id_to_text.size() ||
            !impl_->present_[static_cast<std::size_t>(id)])
            continue;
        const std::string& text = impl_->id_to_text[static_cast<std::size_t>(id)];
        // A token whose characters all come from the byte map yields those bytes;
        // any other token (a special one, say) yields its own UTF-8 text.
        std::string mapped;
        bool all_mapped = true;
        std::size_t pos = 0;
        while (pos < text.size()) {
            char32_t cp = 0;
            const std::size_t len = util::decode_utf8_at(text, pos, cp);
            // A length of 0 counts as unmapped, which also keeps the loop from standing still. A
            // plain space is unmapped too, as its byte is spelled U+0120, so a token containing
            // one is taken as literal text.
            auto it = len ? bm.char_to_byte.find(cp) : bm.char_to_byte.end();
            if (it == bm.char_to_byte.end()) {
                all_mapped = false;
                break;
            }
            mapped.push_back(static_cast<char>(it->second));
            pos += len;
        }
        // All or nothing: if one character is unmapped, the bytes mapped so far are dropped and
        // the token's stored text is used whole.
        bytes += all_mapped ? mapped : text;
    }
    return utf8_lossy(bytes);
}

// Added tokens take precedence over the vocabulary. Vocabulary keys are in byte-level spelling, so
// a word with a leading space is found only with U+0120 in its place; bytes_to_token_text produces
// that form.
std::optional<std::int32_t> Tokenizer::token_to_id(std::string_view token) const {
    const std::string key(token);
    if (auto it = impl_->added_ids.find(key); it != impl_->added_ids.end()) return it->second;
    if (auto it = impl_->vocab.find(key); it != impl_->vocab.end()) return it->second;
    return std::nullopt;
}

// Returns the text as stored, in byte-level spelling for vocabulary tokens, unlike decode. Gaps in
// the id range give nullopt.
std::optional<std::string> Tokenizer::id_to_token(std::int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->id_to_text.size() || !impl_->present_[static_cast<std::size_t>(id)])
        return std::nullopt;
    return impl_->id_to_text[static_cast<std::size_t>(id)];
}

// A table size rather than a token count: gaps in the ids are included.
std::size_t Tokenizer::vocab_size() const { return impl_->id_to_text.size(); }

// Leaves out two steps of encode: added tokens are not matched and no prefix space is added.
std::vector<std::string> Tokenizer::pre_tokenize(std::string_view text) const {
    std::vector<std::string> pieces;
    impl_->split_pieces(util::sanitize_utf8(text), pieces);
    return pieces;
}

// language_codes and language_ids are parallel: the same index describes the same language in
// both, so they must be changed together.
std::optional<std::int32_t> SpecialTokens::language_id(std::string_view code) const {
    for (std::size_t i = 0; i < language_codes.size(); ++i)
        if (language_codes[i] == code) return language_ids[i];
    return std::nullopt;
}

std::string SpecialTokens::language_code(std::int32_t id) const {
    for (std::size_t i = 0; i < language_ids.size(); ++i)
        if (language_ids[i] == id) return language_codes[i];
    return {};
}

SpecialTokens find_special_tokens(const Tokenizer& tokenizer) {
    SpecialTokens s;
    auto required = [&](const char* text) {
        auto id = tokenizer.token_to_id(text);
        if (!id) throw Error(std::string("the tokenizer has no ") + text + " token");
        return *id;
    };
    s.eot = required("<|endoftext|>");
    s.sot = required("<|startoftranscript|>");
    s.translate = required("<|translate|>");
    s.transcribe = required("<|transcribe|>");
    s.sot_prev = required("<|startofprev|>");
    s.no_timestamps = required("<|notimestamps|>");
    s.sot_lm = tokenizer.token_to_id("<|startoflm|>").value_or(-1);
    s.no_speech = tokenizer.token_to_id("<|nospeech|>").value_or(tokenizer.token_to_id("<|nocaptions|>").value_or(-1));
    s.timestamp_begin = s.no_timestamps + 1;
    // Depends on the id layout, with the languages between the start token and the translate
    // token. Gaps and tokens not of the form <|...|> are passed over.
    for (std::int32_t id = s.sot + 1; id < s.translate; ++id) {
        auto t = tokenizer.id_to_token(id);
        // The length test comes first: it guards the subtraction from size() and, as "<||>" has
        // four characters, demands at least one character between the markers.
        if (!t || t->size() < 5 || t->compare(0, 2, "<|") != 0 || t->compare(t->size() - 2, 2, "|>") != 0) continue;
        // Drops two characters at each end: "<|en|>" has size 6, so substr(2, 2) yields "en".
        s.language_codes.push_back(t->substr(2, t->size() - 4));
        s.language_ids.push_back(id);
    }
    s.multilingual = tokenizer.token_to_id("").has_value();
    return s;
}

std::vector<std::int32_t> non_speech_tokens(const Tokenizer& tokenizer) {
    static const char* const kSymbols[] = {
        "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^", "_", "`", "{",
        "|", "}", "~", "\u300c", "\u300d", "\u300e", "\u300f",
        "<<", ">>", "<<<", ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]",
        "{{", "}}", "\u266a\u266a", "\u266a\u266a\u266a"};
    static const char* const kMusical[] = {"\u2669", "\u266a", "\u266b", "\u266c", "\u266d", "\u266e", "\u266f"};
    std::vector<std::int32_t> ids;
    for (const char* text : {" -", " '"}) {
        const auto t = tokenizer.encode(text, false);
        if (!t.empty()) ids.push_back(t.front());
    }
    for (const char* symbol : kSymbols) {
        for (const std::string& text : {std::string(symbol), " " + std::string(symbol)}) {
            const auto t = tokenizer.encode(text, false);
            // A symbol that takes several tokens is left out, since its first id alone does not
            // stand for the symbol. The musical signs below are treated differently and contribute
            // their first id even then.
            if (t.size() == 1) ids.push_back(t.front());
        }
    }
    for (const char* symbol : kMusical) {
        for (const std::string& text : {std::string(symbol), " " + std::string(symbol)}) {
            const auto t = tokenizer.encode(text, false);
            if (!t.empty()) ids.push_back(t.front());
        }
    }
    // Sorting has to come first, because unique removes only neighbouring duplicates. Repeats do
    // occur, for instance when a prefix space makes both spellings of a symbol encode alike.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The filter relies on ordinary text tokens having ids below eot. Negative ids pass it but are
// skipped by decode.
std::string decode_text(const Tokenizer& tokenizer, const SpecialTokens& special, std::span<const std::int32_t> ids) {
    std::vector<std::int32_t> text;
    text.reserve(ids.size());
    for (const std::int32_t id : ids)
        if (id < special.eot) text.push_back(id);
    return tokenizer.decode(text);
}

}  // namespace loquanta::asr
