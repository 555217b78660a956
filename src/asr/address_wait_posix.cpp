#include "asr/address_wait.hpp"

namespace loquanta::asr {

void wait_while_equal(const std::atomic<std::uint32_t>& value, std::uint32_t old) { value.wait(old); }
void wait_while_equal(const std::atomic<int>& value, int old) { value.wait(old); }
void wake_all(std::atomic<std::uint32_t>& value) { value.notify_all(); }
void wake_all(std::atomic<int>& value) { value.notify_all(); }

}  // namespace loquanta::asr
