#include "util/sequence_matcher.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace loquanta::util {

std::string_view op_tag_name(OpTag tag) {
    switch (tag) {
        case OpTag::Equal: return "equal";
        case OpTag::Replace: return "replace";
        case OpTag::Insert: return "insert";
        case OpTag::Delete: return "delete";
    }
    return "equal";
}

SequenceMatcher::SequenceMatcher(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                 JunkPredicate is_junk, bool autojunk) {
    // Compare small integers instead of strings: every distinct element gets an id.
    std::unordered_map<std::string_view, int> ids;
    std::vector<std::string_view> id_text;
    auto id_of = [&](const std::string& s) {
        auto [it, inserted] = ids.try_emplace(s, static_cast<int>(id_text.size()));
        if (inserted) id_text.push_back(s);
        return it->second;
    };
    b_.reserve(b.size());
    for (const auto& s : b) b_.push_back(id_of(s));
    a_.reserve(a.size());
    for (const auto& s : a) a_.push_back(id_of(s));

    const std::size_t n_ids = id_text.size();
    b2j_.assign(n_ids, {});
    for (std::size_t j = 0; j < b_.size(); ++j) b2j_[static_cast<std::size_t>(b_[j])].push_back(j);

    junk_.assign(n_ids, 0);
    if (is_junk) {
        for (std::size_t id = 0; id < n_ids; ++id) {
            if (b2j_[id].empty()) continue;  // only elements of b are judged
            if (is_junk(std::string(id_text[id]))) {
                junk_[id] = 1;
                b2j_[id].clear();
            }
        }
    }
    if (autojunk && b_.size() >= 200) {
        const std::size_t ntest = b_.size() / 100 + 1;
        for (auto& positions : b2j_) {
            if (positions.size() > ntest) positions.clear();
        }
    }
    prev_len_.assign(b_.size(), 0);
    cur_len_.assign(b_.size(), 0);
}

MatchingBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                  std::size_t bhi) const {
    ahi = std::min(ahi, a_.size());
    bhi = std::min(bhi, b_.size());
    std::size_t besti = alo, bestj = blo, bestsize = 0;

    // prev_len_[j] is the length of the junk-free run ending at a[i-1], b[j];
    // only entries listed in prev_touched_ are non-zero.
    for (std::size_t i = alo; i < ahi; ++i) {
        const auto& positions = b2j_[static_cast<std::size_t>(a_[i])];
        auto it = std::lower_bound(positions.begin(), positions.end(), blo);
        for (; it != positions.end() && *it < bhi; ++it) {
            const std::size_t j = *it;
            const std::size_t k = (j > 0 ? prev_len_[j - 1] : 0) + 1;
            cur_len_[j] = k;
            cur_touched_.push_back(j);
            if (k > bestsize) {
                besti = i + 1 - k;
                bestj = j + 1 - k;
                bestsize = k;
            }
        }
        for (std::size_t j : prev_touched_) prev_len_[j] = 0;
        prev_touched_.clear();
        std::swap(prev_len_, cur_len_);
        std::swap(prev_touched_, cur_touched_);
    }
    for (std::size_t j : prev_touched_) prev_len_[j] = 0;
    prev_touched_.clear();

    auto junk_b = [&](std::size_t j) { return junk_[static_cast<std::size_t>(b_[j])] != 0; };
    // Extend by non-junk elements (popular ones were left out of the search), then by junk.
    while (besti > alo && bestj > blo && !junk_b(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && !junk_b(bestj + bestsize) &&
           a_[besti + bestsize] == b_[bestj + bestsize]) {
        ++bestsize;
    }
    while (besti > alo && bestj > blo && junk_b(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) {
        --besti;
        --bestj;
        ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && junk_b(bestj + bestsize) &&
           a_[besti + bestsize] == b_[bestj + bestsize]) {
        ++bestsize;
    }
    return {besti, bestj, bestsize};
}

const std::vector<MatchingBlock>& SequenceMatcher::get_matching_blocks() {
    if (have_blocks_) return matching_blocks_;
    const std::size_t la = a_.size(), lb = b_.size();
    std::vector<MatchingBlock> blocks;
    // An explicit stack instead of recursion: long texts must not exhaust the call stack.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> todo{{0, la, 0, lb}};
    while (!todo.empty()) {
        const auto [alo, ahi, blo, bhi] = todo.back();
        todo.pop_back();
        const MatchingBlock m = find_longest_match(alo, ahi, blo, bhi);
        if (m.size == 0) continue;
        blocks.push_back(m);
        if (alo < m.a && blo < m.b) todo.emplace_back(alo, m.a, blo, m.b);
        if (m.a + m.size < ahi && m.b + m.size < bhi) todo.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
    }
    std::sort(blocks.begin(), blocks.end(), [](const MatchingBlock& x, const MatchingBlock& y) {
        return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size);
    });

    // Merge blocks that touch in both sequences.
    std::size_t i1 = 0, j1 = 0, k1 = 0;
    for (const auto& m : blocks) {
        if (i1 + k1 == m.a && j1 + k1 == m.b) {
            k1 += m.size;
        } else {
            if (k1 != 0) matching_blocks_.push_back({i1, j1, k1});
            i1 = m.a;
            j1 = m.b;
            k1 = m.size;
        }
    }
    if (k1 != 0) matching_blocks_.push_back({i1, j1, k1});
    matching_blocks_.push_back({la, lb, 0});
    have_blocks_ = true;
    return matching_blocks_;
}

const std::vector<Opcode>& SequenceMatcher::get_opcodes() {
    if (have_opcodes_) return opcodes_;
    std::size_t i = 0, j = 0;
    for (const auto& m : get_matching_blocks()) {
        if (i < m.a && j < m.b) opcodes_.push_back({OpTag::Replace, i, m.a, j, m.b});
        else if (i < m.a) opcodes_.push_back({OpTag::Delete, i, m.a, j, m.b});
        else if (j < m.b) opcodes_.push_back({OpTag::Insert, i, m.a, j, m.b});
        i = m.a + m.size;
        j = m.b + m.size;
        if (m.size != 0) opcodes_.push_back({OpTag::Equal, m.a, i, m.b, j});
    }
    have_opcodes_ = true;
    return opcodes_;
}

double SequenceMatcher::ratio() {
    std::size_t matches = 0;
    for (const auto& m : get_matching_blocks()) matches += m.size;
    const std::size_t total = a_.size() + b_.size();
    return total == 0 ? 1.0 : 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

}  // namespace loquanta::util
