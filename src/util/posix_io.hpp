#pragma once
// File-descriptor helpers shared by the POSIX implementations (files, the log).

#include <string_view>

namespace loquanta::util {

// Writes all of `data`, retrying after EINTR and short writes; false on an error.
bool write_all(int fd, std::string_view data);

}  // namespace loquanta::util
