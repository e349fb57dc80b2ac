// The model download commands through the real dispatcher and a loopback HTTPS model host: their
// answers, and their progress reaching the windows once the event loop runs the posts.
#include "desktop/commands/dictation/model_download_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/commands/install.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/stt/detail/sha256_stream.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Object;
using support::json::Value;

// Each name is used as the end of the URL the server answers, as the file name under models and as
// the name in progress events, so one spelling must fit them all.
constexpr std::string_view kSileroFile = "ggml-silero-v5.1.2.bin";
constexpr std::string_view kWhisperFile = "ggml-oriserve-hinglish-fp16.bin";

// The settings name a hex SHA-256 for each model, so a made-up body works as long as its digest is
// taken from the same bytes the server sends.
std::string digest_of(std::string_view bytes) {
  stt::detail::Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

struct ModelDownloadCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  test_http::TlsIdentity tls = test_http::TlsIdentity::self_signed();
  // Declared after tls because members are built in declaration order and the server takes the
  // identity in its initializer.
  test_http::LoopbackServer server{tls};
  // The two bodies differ in length and in fill, so a progress total or a file size shows which
  // model was fetched, and their digests differ.
  std::string silero = std::string(900'000, 's');
  std::string whisper = std::string(1'200'000, 'w');

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "local";
    const std::string ca = (data.path() / "ca.pem").string();
    // The stream is a temporary: it is closed at the end of this statement, so the certificate is
    // on disk before its path goes into the services. The server's identity is self-signed, so the
    // client needs this file to accept it.
    std::ofstream(ca) << tls.certificate_pem;
    meeting::ModelDownloadServices base;
    // Base URL, then the whisper digest, then the Silero digest. Both digests come as plain
    // strings, so swapping them would still compile and each would then describe the other model's
    // bytes.
    base.settings = meeting::ModelDownloadSettings{server.url("/m"), digest_of(whisper), digest_of(silero)};
    base.extra_ca_file = ca;
    base.registry = std::make_shared<meeting::ModelDownloadRegistry>();
    auto dispatcher = std::make_shared<Dispatcher>(fixture.app);
    bind_model_download_commands(
        *dispatcher, CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()},
        base);
    fixture.shell->set_command_handler(command_handler(dispatcher));
  }
  void TearDown() override { fixture.shell->set_command_handler({}); }

  fs::path model(std::string_view name) const { return core::app_data_dir(*folders) / "models" / std::string(name); }
  std::optional<CommandAnswer> call(std::string_view name, Object args = {}) {
    auto pending = fixture.shell->invoke("main", name, Value(std::move(args)));
    // A download can answer after invoke has returned, so this blocks for up to 20 seconds; tests
    // check the optional before they read the answer.
    return pending->wait(std::chrono::seconds(20));
  }
  // The progress events the windows got, as "name status received/total".
  std::vector<std::string> progress_seen() {
    fixture.shell->fake_main_thread().run_pending();
    std::vector<std::string> out;
    // Reading the emitted events does not clear them, so a second call in the same test would
    // return the earlier ones again. Events with another name are passed over.
    for (const auto& event : fixture.shell->emitted()) {
      if (event.name != "meeting-model-download") continue;
      EXPECT_EQ(event.target, std::nullopt);
      const Value& p = event.payload;
      // A field that is missing or of the wrong type turns into ? or 0, so it shows up as a
      // difference in the compared list.
      out.push_back(fmt::format("{} {} {}/{}", p["name"].as_string().value_or("?"),
                                p["status"].as_string().value_or("?"), p["received"].as_u64().value_or(0),
                                p["total"].as_u64().value_or(0)));
    }
    return out;
  }
};

TEST_F(ModelDownloadCommands, SileroDownloadAnswersNullAndItsProgressReachesTheWindows) {
  server.reply("GET", "/m/" + std::string(kSileroFile), test_http::Reply::text(silero));
  auto answer = call("meeting_download_silero_vad_model");
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->rejected) << answer->value.dump();
  EXPECT_TRUE(answer->value.is_null());
  // The list is compared whole: one event at 0 bytes that already knows the total, one at the end,
  // and nothing between them.
  EXPECT_EQ(progress_seen(), (std::vector<std::string>{"ggml-silero-v5.1.2.bin downloading 0/900000",
                                                       "ggml-silero-v5.1.2.bin done 900000/900000"}));
  // The shell's form: no error is written as null.
  EXPECT_TRUE(fixture.shell->emitted().back().payload["error"].is_null());
  EXPECT_EQ(fs::file_size(model(kSileroFile)), 900'000u);
}

TEST_F(ModelDownloadCommands, WhisperAndDictationDownloadsAnswerAndRefuse) {
  // A Silero model in place, so no background download follows.
  fs::create_directories(model(kSileroFile).parent_path());
  std::ofstream(model(kSileroFile), std::ios::binary) << silero;
  server.reply("GET", "/m/" + std::string(kWhisperFile), test_http::Reply::text(whisper));

  auto unknown = call("meeting_download_whisper_model", Object{{"name", "ggml-base.bin"}});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->rejected);
  EXPECT_EQ(unknown->value, Value("unknown model: ggml-base.bin"));

  auto whisper_done = call("meeting_download_whisper_model", Object{{"name", std::string(kWhisperFile)}});
  ASSERT_TRUE(whisper_done);
  ASSERT_FALSE(whisper_done->rejected) << whisper_done->value.dump();
  EXPECT_TRUE(whisper_done->value.is_null());
  EXPECT_EQ(progress_seen(), (std::vector<std::string>{"ggml-oriserve-hinglish-fp16.bin downloading 0/1200000",
                                                       "ggml-oriserve-hinglish-fp16.bin done 1200000/1200000"}));

  // The same file is the dictation model; short of complete, it is fetched again.
  auto dictation = call("download_dictation_model");
  ASSERT_TRUE(dictation);
  ASSERT_FALSE(dictation->rejected) << dictation->value.dump();
  // One request for the whisper command and one for the dictation command: the unknown name was
  // refused without asking the server, and no Silero fetch was added.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(fs::file_size(core::hinglish_model_path(*folders)), 1'200'000u);

  server.reply("GET", "/m/" + std::string(kWhisperFile), test_http::Reply::empty(404));
  auto failed = call("download_dictation_model");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->rejected);
  EXPECT_EQ(failed->value, Value("download failed: HTTP 404"));
  // The incomplete model was removed before the attempt.
  EXPECT_FALSE(fs::exists(core::hinglish_model_path(*folders)));
}

// The fixture above binds the commands itself; here make_dispatcher does it, and the test asks for
// the names without running a download.
TEST(ModelDownloadCommandsInstalled, TheProgramsDispatcherBindsAllThree) {
  shell::testing::AppFixture fixture;
  core::testing::TempFolder data;
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = data.path();
  auto dispatcher = make_dispatcher(
      fixture.app, CommandServices{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()});
  for (std::string_view name :
       {"meeting_download_silero_vad_model", "meeting_download_whisper_model", "download_dictation_model"}) {
    EXPECT_TRUE(dispatcher->bound(name)) << name;
  }
}

}  // namespace
}  // namespace hesk::commands
