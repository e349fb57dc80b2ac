/*
 * Answers process queries from an in-memory table, listing pids in ascending order and counting
 * full listings so a test can check them.
 */
#include "platform/system_stats/fake/fake_system_stats.h"

namespace hesk::platform {

std::vector<int> FakeSystemStats::process_ids() {
  ++full_listings;
  std::vector<int> ids;
  for (const auto& [id, figures] : running) ids.push_back(id);
  return ids;
}

std::optional<ProcessFigures> FakeSystemStats::process(int id) {
  auto found = running.find(id);
  if (found == running.end()) return std::nullopt;
  return found->second;
}

}  // namespace hesk::platform
