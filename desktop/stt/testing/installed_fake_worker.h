#pragma once
// A private folder holding the stand-in GPU worker program where the worker search looks for it
// ("release/tolvane-asr-gpu" beside a program at "bin/hesk_desktop"), removed with the object.
// FAKE_GPU_WORKER_PATH is the stand-in's build output, given by the test target.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths/testing/temp_folder.h"

namespace hesk::stt::testing {

class InstalledFakeWorker {
 public:
  InstalledFakeWorker() {
    namespace fs = std::filesystem;
    const fs::path worker = root() / "release" / "tolvane-asr-gpu";
    fs::create_directories(worker.parent_path());
    fs::copy_file(FAKE_GPU_WORKER_PATH, worker);
    fs::permissions(worker, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  const std::filesystem::path& root() const { return folder_.path(); }
  // The program path the worker search starts from.
  std::filesystem::path program() const { return root() / "bin" / "hesk_desktop"; }

 private:
  core::testing::TempFolder folder_;
};

}  // namespace hesk::stt::testing
