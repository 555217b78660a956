#pragma once
// The hardware probes that differ per system (hardware_posix.cpp,
// hardware_windows.cpp); hardware.cpp runs them in order and guards them.

#include "models/hardware.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::models::hardware_detail {

// Processor name and counts, and the label of where the counts came from.
std::pair<CpuInfo, std::string> probe_cpu(const ProbeSources& sources);
// Total physical memory in GiB (one decimal), and where it came from.
std::pair<std::optional<double>, std::string> probe_ram(const ProbeSources& sources);
// Where nvidia-smi is looked for when it is not on the search path.
std::vector<std::filesystem::path> nvidia_smi_locations();

}  // namespace loquanta::models::hardware_detail
