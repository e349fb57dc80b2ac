#pragma once
// For the speech-engine search tests: a temporary tree with an app-data folder, a program folder
// ("app/bin", holding the program "hesk_desktop"), a working folder and a home folder, the
// process's meeting settings made afresh over it, and files of exact sizes (sparse, so a model
// costs no disk).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/tests/whisper_model_stub.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/stt/local_models.h"
#include "support/base/env.h"

namespace hesk::meeting::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kCatalogModel = "ggml-oriserve-hinglish-fp16.bin";

class ModelTree {
 public:
  ModelTree() {
    EXPECT_TRUE(temp_.ok());
    folders_->local_app_data_folder = temp_.path() / "data";
    folders_->executable_file = temp_.path() / "app" / "bin" / "hesk_desktop";
    folders_->working = temp_.path() / "work";
    fs::create_directories(models());
    fs::create_directories(program_folder());
    fs::create_directories(working());
    fs::create_directories(home());
    policy_ = std::make_shared<stt::SttSetupPolicy>(stt::build_stt_setup_policy(16ull << 30));
    owner_ = core::current_owner();
    owner_.has_other_members = [](gid_t, uid_t) { return false; };
    env_.set("HOME", home().string());
    reset_settings();
  }
  ~ModelTree() { reset_meeting_settings_for_tests({}); }
  ModelTree(const ModelTree&) = delete;
  ModelTree& operator=(const ModelTree&) = delete;

  fs::path root() const { return temp_.path(); }
  fs::path models() const { return temp_.path() / "data" / "Glossmere" / "models"; }
  fs::path program_folder() const { return temp_.path() / "app" / "bin"; }
  fs::path working() const { return temp_.path() / "work"; }
  fs::path home() const { return temp_.path() / "home"; }

  // The environment is the settings store's too; a change starts a fresh store, so set the
  // environment before storing knobs.
  void set_env(std::string name, std::string value) {
    env_.set(std::move(name), std::move(value));
    reset_settings();
  }
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(update_meeting_setting(key, value).has_value()) << key;
  }
  void recommend_nemotron_q4() { policy_->local_model = std::string(stt::kNemotronQ4Key); }
  core::FileOwner& owner() { return owner_; }

  // A file of exactly `size` bytes (a hole, not data).
  fs::path file(const fs::path& path, std::uint64_t size) const {
    const fs::path full = path.is_absolute() ? path : root() / path;
    fs::create_directories(full.parent_path());
    { std::ofstream create(full, std::ios::binary | std::ios::trunc); }
    fs::resize_file(full, size);
    return full;
  }
  // A whisper model file of exactly `size` bytes, as its reader sees it.
  fs::path whisper_model(const fs::path& path, std::uint64_t size) const {
    const fs::path full = path.is_absolute() ? path : root() / path;
    fs::create_directories(full.parent_path());
    write_whisper_model_stub(full, size);
    return full;
  }
  fs::path catalog_model(const fs::path& folder, std::uint64_t size = kMinModelFileBytes) const {
    return whisper_model(folder / std::string(kCatalogModel), size);
  }
  fs::path silero(const fs::path& folder, std::string_view name = "ggml-silero-v5.1.2.bin",
                  std::uint64_t size = kMinVadFileBytes) const {
    return file(folder / std::string(name), size);
  }
  // An executable only its owner may change, in a folder only its owner may change.
  fs::path tool(const fs::path& path) const {
    const fs::path full = file(path, 64);
    fs::permissions(full, fs::perms(0755));
    fs::permissions(full.parent_path(), fs::perms(0755));
    return full;
  }
  // Tool, whisper model and Silero model where a normal installation has them.
  void install_everything() const {
    tool(program_folder() / "whisper-cli");
    catalog_model(models());
    silero(models());
  }

  MeetingAsrSources sources() const { return MeetingAsrSources{folders_, env_, policy_, owner_}; }

 private:
  void reset_settings() { reset_meeting_settings_for_tests({folders_, env_, nullptr}); }

  core::testing::TempFolder temp_;
  std::shared_ptr<core::FixedFolderProvider> folders_ = std::make_shared<core::FixedFolderProvider>();
  support::Env env_ = support::Env::hermetic();
  std::shared_ptr<stt::SttSetupPolicy> policy_;
  core::FileOwner owner_;
};

}  // namespace hesk::meeting::testing
