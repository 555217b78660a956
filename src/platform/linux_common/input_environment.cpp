#include "platform/linux_common/input_environment.hpp"

#include <cstdlib>

namespace loquanta::platform::linux_common {

InputEnvironment InputEnvironment::from_process() {
    InputEnvironment env;
    const char* root = std::getenv("LOQUANTA_INPUT_ROOT");
    if (root != nullptr && root[0] == '/') env.root = root;
    return env;
}

}  // namespace loquanta::platform::linux_common
