#pragma once
// Which words of an edited transcript differ from the transcript as first
// pasted: the words of both are compared exactly (case and punctuation
// included) by the longest-matching-block recursion without junk
// heuristics; every word of the edit outside the matching blocks is changed
// (replaced or inserted). Deleted words leave nothing to mark.

#include <cstddef>
#include <string_view>
#include <vector>

namespace loquanta::ui {

// A changed word of the current text, as offsets in Unicode characters (code points).
struct ChangeSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const ChangeSpan&) const = default;
};

std::vector<ChangeSpan> change_spans(std::string_view baseline, std::string_view current);

}  // namespace loquanta::ui
