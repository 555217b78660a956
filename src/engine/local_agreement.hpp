#pragma once
// Local agreement of two passes: a word of a rolling re-transcription is
// confirmed once two consecutive hypotheses agree on it and on every word
// before it. Confirmed words are never taken back, so what has been typed
// into another application is never revised.

#include <cstddef>
#include <string>
#include <vector>

namespace loquanta::engine {

using Words = std::vector<std::string>;

class LocalAgreement {
public:
    // The words newly confirmed by this hypothesis (taken by position from it).
    Words update(const Words& hypothesis);
    // The final hypothesis: every word beyond those already confirmed.
    Words flush(const Words& hypothesis);
    void reset();

    std::size_t committed() const { return committed_; }

private:
    Words previous_;
    std::size_t committed_ = 0;
};

// The text split at white space (so a line break can never be inserted).
Words split_words(const std::string& text);

}  // namespace loquanta::engine
