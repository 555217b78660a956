#include "util/wildcard.hpp"

#include <gtest/gtest.h>

#if __has_include(<fnmatch.h>)
#include <fnmatch.h>
#define LOQUANTA_HAVE_FNMATCH 1
#endif

#include <string>

namespace {

struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool path = false;  // FNM_PATHNAME: no wildcard takes a '/'
};

// The model hub's allow patterns ("*.json", "model*.safetensors"), the
// weight shards' names, and the corners of the syntax, each as fnmatch(3)
// decides it.
const Case kCases[] = {
    {"*.json", "config.json", true},
    {"*.json", "config.json.bak", false},
    {"*.json", "sub/dir/config.json", true},  // '*' crosses '/' without FNM_PATHNAME
    {"model*.safetensors", "model-00001-of-00002.safetensors", true},
    {"model*.safetensors", "pytorch_model.bin", false},
    {"*", "", true},
    {"", "", true},
    {"", "a", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "aXbY", false},
    {"a*b*c", "abcbc", true},
    {"?at", "cat", true},
    {"?at", "at", false},
    {"[ch]at", "hat", true},
    {"[ch]at", "bat", false},
    {"[!ch]at", "bat", true},
    {"[^ch]at", "cat", false},
    {"[a-c]x", "bx", true},
    {"[a-c]x", "dx", false},
    {"[]]x", "]x", true},
    {"[!]]x", "ax", true},
    {"[a-]x", "-x", true},
    {"\\*x", "*x", true},
    {"\\*x", "ax", false},
    {"[x", "[x", true},  // an unclosed set is a plain '['
    {"**.txt", "a.txt", true},
    {"tokenizer.json", "tokenizer.json", true},
    {"tokenizer.json", "Tokenizer.json", false},
    // Path mode, as the weight shards are matched.
    {"model-*-of-*.safetensors", "model-00001-of-00002.safetensors", true, true},
    {"model-*-of-*.safetensors", "sub/model-00001-of-00002.safetensors", false, true},
    {"model-*-of-*.safetensors", "model-1/x-of-2.safetensors", false, true},
    {"*/config.json", "a/config.json", true, true},
    {"*/config.json", "a/b/config.json", false, true},
    {"a?b", "a/b", false, true},
    {"a[/]b", "a/b", false, true},
    {"a/b", "a/b", true, true},
};

TEST(Wildcard, MatchesAsFnmatchDoes) {
    for (const Case& c : kCases) {
        EXPECT_EQ(loquanta::util::wildcard_match(c.pattern, c.name, c.path), c.match)
            << "pattern '" << c.pattern << "' name '" << c.name << "'" << (c.path ? " (path)" : "");
#ifdef LOQUANTA_HAVE_FNMATCH
        EXPECT_EQ(::fnmatch(c.pattern, c.name, c.path ? FNM_PATHNAME : 0) == 0, c.match)
            << "the table disagrees with fnmatch: '" << c.pattern << "' '" << c.name << "'";
#endif
    }
}

}  // namespace
