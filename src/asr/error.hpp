#pragma once
// The one exception type of the recogniser. Messages name the file, variable,
// op or shape involved, so a caller can show them as they stand.

#include <stdexcept>
#include <string>

namespace loquanta::asr {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace loquanta::asr
