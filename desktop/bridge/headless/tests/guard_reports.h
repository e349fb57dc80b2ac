#pragma once
// For the headless tests: the guards' diagnostics and breadcrumbs go to memory and a temporary
// folder for the whole test program, never to the user's own folders.

#include <string>
#include <vector>

namespace hesk::headless::testing {

// The "where" of each guard report ("panic.recovered" with a label) so far.
std::vector<std::string> guard_report_wheres();

}  // namespace hesk::headless::testing
