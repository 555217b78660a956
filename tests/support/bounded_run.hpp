#pragma once
// Runs a piece of a test in a forked child with its address space and time
// capped, so that an input which makes the code under test allocate without
// end or never return fails that one check instead of the machine or the run.

#include <cstdint>
#include <functional>
#include <string>

namespace loquanta::test {

struct BoundedOutcome {
    enum class Kind { Returned, Crashed, TimedOut };
    Kind kind = Kind::Crashed;
    // Returned: the body's text, or "exception: <what>" when it threw.
    // Crashed: how the child ended.
    std::string text;
    bool returned() const { return kind == Kind::Returned; }
};

inline constexpr std::uint64_t kOneGigabyte = std::uint64_t{1} << 30;

// Forks; the child limits its address space (RLIMIT_AS) to `address_space`
// bytes, runs `body` and sends back its text; the parent kills it after
// `timeout_s`. The child leaves with _exit, running no destructors or atexit
// handlers of the test process.
BoundedOutcome run_bounded(const std::function<std::string()>& body, std::uint64_t address_space = kOneGigabyte,
                           double timeout_s = 30.0);

}  // namespace loquanta::test
