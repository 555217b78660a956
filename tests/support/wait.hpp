#pragma once
// Waiting for something a test cannot be told about: polls every 2 ms.

#include <functional>

namespace loquanta::test {

// Whether `done` held within `seconds` (it is asked once more at the end).
bool wait_until(const std::function<bool()>& done, double seconds = 5.0);

}  // namespace loquanta::test
