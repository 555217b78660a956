#include "ui/history/change_spans.hpp"

#include "util/sequence_matcher.hpp"
#include "util/text.hpp"

#include <string>

namespace loquanta::ui {

std::vector<ChangeSpan> change_spans(std::string_view baseline, std::string_view current) {
    // The current text's tokens with their character offsets.
    const std::u32string text = util::to_u32(current);
    std::vector<std::string> tokens;
    std::vector<ChangeSpan> where;
    for (std::size_t i = 0; i < text.size();) {
        if (util::is_space(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !util::is_space(text[end])) ++end;
        tokens.push_back(util::to_utf8(std::u32string_view(text).substr(i, end - i)));
        where.push_back({i, end});
        i = end;
    }
    util::SequenceMatcher matcher(util::split_whitespace(baseline), tokens, {}, false);
    std::vector<bool> matched(tokens.size(), false);
    for (const util::MatchingBlock& block : matcher.get_matching_blocks())
        for (std::size_t k = 0; k < block.size; ++k) matched[block.b + k] = true;
    std::vector<ChangeSpan> spans;
    for (std::size_t t = 0; t < tokens.size(); ++t)
        if (!matched[t]) spans.push_back(where[t]);
    return spans;
}

}  // namespace loquanta::ui
