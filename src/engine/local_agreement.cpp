/*
 * Compares each hypothesis with the one before it, word by word from the start, and hands out the
 * words past committed_ that both share; flush skips that comparison.
 */
#include "engine/local_agreement.hpp"

#include "util/text.hpp"

namespace loquanta::engine {

Words LocalAgreement::update(const Words& hypothesis) {
    std::size_t shared = 0;
    while (shared < previous_.size() && shared < hypothesis.size() && previous_[shared] == hypothesis[shared]) ++shared;
    Words fresh;
    // With committed_ at 2, previous "a b c d" and new "a b c x", shared is 3 and only "c" is
    // returned.
    if (shared > committed_) {
        fresh.assign(hypothesis.begin() + static_cast<std::ptrdiff_t>(committed_),
                     hypothesis.begin() + static_cast<std::ptrdiff_t>(shared));
        committed_ = shared;
    }
    previous_ = hypothesis;
    return fresh;
}

Words LocalAgreement::flush(const Words& hypothesis) {
    Words fresh;
    if (hypothesis.size() > committed_)
        fresh.assign(hypothesis.begin() + static_cast<std::ptrdiff_t>(committed_), hypothesis.end());
    committed_ = hypothesis.size();
    previous_ = hypothesis;
    return fresh;
}

void LocalAgreement::reset() {
    previous_.clear();
    committed_ = 0;
}

Words split_words(const std::string& text) { return util::split_whitespace(text); }

}  // namespace loquanta::engine
