#pragma once
// The start banner of this run of the program. A second launch writes its own banner to the
// same hesk.log before it hands over and ends, so the running instance cannot find its own
// start by the banner's common beginning alone: each banner names its process, and the run
// remembers the one it wrote.

#include <filesystem>
#include <optional>
#include <string>

namespace hesk::shell {

// "[main] hesk desktop starting — log file: {log_file} (pid {pid})" for this process, remembered
// as the run's own start marker.
std::string start_banner(const std::filesystem::path& log_file);

// The banner this run wrote; none before start_banner was called.
std::optional<std::string> own_start_marker();

// Test hook: forgets the remembered banner.
void reset_own_start_marker_for_tests();

}  // namespace hesk::shell
