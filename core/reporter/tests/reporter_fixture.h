#pragma once
// A reporter over a temporary folder, a hermetic environment and a ManualClock, with helpers to
// read back the queue. Shared by the reporter's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "core/reporter/diagnostics_reporter.h"
#include "core/reporter/queue_paths.h"
#include "support/base/env.h"
#include "support/json/value.h"
#include "support/time/manual_clock.h"

namespace hesk::core::testing {

// Guard on real waits for the flusher thread: it only ever waits for real work to finish.
inline constexpr std::chrono::milliseconds kThreadBound{20'000};

class ReporterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    home = temp.make_folder("home/alice");
    folders->local_app_data_folder = temp.make_folder("data");
    folders->profile_folder = home;
    env->set("USER", "alice");
  }
  void TearDown() override { reporter.reset(); }

  DiagnosticsReporter& make_reporter(ReporterOptions options = {}) {
    reporter = std::make_unique<DiagnosticsReporter>(ReporterServices{clock, env, folders}, options);
    return *reporter;
  }

  std::filesystem::path queue_file() const { return diagnostics_queue_path(*folders); }

  // The queue's lines (without line feeds); none when the file is missing.
  std::vector<std::string> queue_lines() const {
    std::string bytes = read_file_or_missing(queue_file());
    std::vector<std::string> lines;
    if (bytes == "<missing>") return lines;
    std::size_t from = 0;
    while (from < bytes.size()) {
      std::size_t end = bytes.find('\n', from);
      if (end == std::string::npos) end = bytes.size();
      lines.push_back(bytes.substr(from, end - from));
      from = end + 1;
    }
    return lines;
  }

  support::json::Value queue_event(std::size_t index) const {
    auto lines = queue_lines();
    if (index >= lines.size()) return {};
    auto parsed = support::json::Value::parse(lines[index]);
    return parsed ? *parsed : support::json::Value();
  }

  void write_prefs(const DesktopPrefs& prefs) { ASSERT_TRUE(save_prefs(*folders, prefs)); }

  // Waits until the flusher has finished `passes` passes and parked again.
  bool wait_passes(std::uint64_t passes) {
    return reporter->flusher().wait_for(
        [passes](const FlusherStatus& s) { return s.passes >= passes && s.activity != FlusherActivity::Working; },
        kThreadBound);
  }

  TempFolder temp;
  std::filesystem::path home;
  std::shared_ptr<FixedFolderProvider> folders = std::make_shared<FixedFolderProvider>();
  std::shared_ptr<support::Env> env = std::make_shared<support::Env>(support::Env::hermetic());
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::unique_ptr<DiagnosticsReporter> reporter;
};

}  // namespace hesk::core::testing
