#pragma once
// Longest-matching-block comparison of two sequences of strings (Ratcliff and
// Obershelp's gestalt pattern matching), with the junk and popularity
// heuristics of the well-known reference matcher, so that matching blocks
// and opcodes come out exactly as users of that matcher know them:
//
//   SequenceMatcher m(split_whitespace(before), split_whitespace(after), {}, false);
//   for (const Opcode& op : m.get_opcodes()) ...   // equal / replace / insert / delete
//
// Elements are compared exactly (case and punctuation included). Not thread-safe;
// build one per comparison.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::util {

struct MatchingBlock {
    std::size_t a = 0;     // start in the first sequence
    std::size_t b = 0;     // start in the second sequence
    std::size_t size = 0;  // number of equal elements
    bool operator==(const MatchingBlock&) const = default;
};

enum class OpTag { Equal, Replace, Insert, Delete };

// "equal", "replace", "insert", "delete".
std::string_view op_tag_name(OpTag tag);

// Turns a[i1:i2] into b[j1:j2].
struct Opcode {
    OpTag tag = OpTag::Equal;
    std::size_t i1 = 0, i2 = 0, j1 = 0, j2 = 0;
    bool operator==(const Opcode&) const = default;
};

class SequenceMatcher {
public:
    using JunkPredicate = std::function<bool(const std::string&)>;

    // `is_junk` marks elements of `b` that never start a match (they may still
    // extend one); with `autojunk`, elements making up more than 1% of a `b` of
    // 200 or more elements are treated as popular and left out the same way.
    // Pass autojunk = false for a plain longest-matching-block diff.
    SequenceMatcher(const std::vector<std::string>& a, const std::vector<std::string>& b,
                    JunkPredicate is_junk = {}, bool autojunk = true);

    // Longest matching block in a[alo:ahi] and b[blo:bhi]; among equally long
    // blocks the one starting earliest in a, then earliest in b. Size 0 when
    // nothing matches (then a == alo and b == blo).
    MatchingBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const;

    // Non-adjacent matching blocks in order, ending with the sentinel (len(a), len(b), 0).
    const std::vector<MatchingBlock>& get_matching_blocks();
    const std::vector<Opcode>& get_opcodes();
    // 2 * matches / (len(a) + len(b)); 1.0 when both are empty.
    double ratio();

    std::size_t size_a() const { return a_.size(); }
    std::size_t size_b() const { return b_.size(); }

private:
    std::vector<int> a_;  // element ids (equal strings share an id)
    std::vector<int> b_;
    std::vector<std::vector<std::size_t>> b2j_;  // id -> ascending positions in b (junk and popular left out)
    std::vector<char> junk_;                     // id -> junk flag
    std::vector<MatchingBlock> matching_blocks_;
    std::vector<Opcode> opcodes_;
    bool have_blocks_ = false;
    bool have_opcodes_ = false;
    // Scratch rows of run lengths for find_longest_match, reused between calls.
    mutable std::vector<std::size_t> prev_len_, cur_len_;
    mutable std::vector<std::size_t> prev_touched_, cur_touched_;
};

}  // namespace loquanta::util
