#pragma once
// Shell-style wildcard patterns as fnmatch(3) reads them: '*' any run of
// characters, '?' one character, "[...]" a set with ranges and '!' or '^'
// for its complement, '\' quoting the next. With `path` (FNM_PATHNAME) no
// wildcard matches a '/', which only a '/' in the pattern matches.
// Bytes, not characters: patterns and names are matched as UTF-8 bytes.

#include <string_view>

namespace loquanta::util {

bool wildcard_match(std::string_view pattern, std::string_view name, bool path = false);

}  // namespace loquanta::util
