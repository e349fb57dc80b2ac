/*
 * Tests for the adapters that join the dictation program to the shell's long-dictation flags, to
 * speech-to-text and to the voice activity model store. ShellLongDictation is driven through a
 * LongDictationState that the test also writes directly, so both sides of the shared flags are
 * seen. ProgramSpeech is built from a ProgramSpeechParts that a test may change first, and it
 * passes calls on to the dispatcher, the model folder or the download source. Downloads run on the
 * app's executor, so the tests shut it down before they look at the result.
 */
#include "desktop/dictation/program_seams.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/models/vad_model_store.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/stt/detail/sha256_stream.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/testing/fake_dictation_stt.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::dictation {
namespace {

namespace fs = std::filesystem;

TEST(ShellLongDictation, ReadsAndClearsTheRecordKeysOwnFlags) {
  shell::testing::AppFixture fx;
  shell::LongDictationState flags;
  ASSERT_TRUE(fx.states->manage(std::make_shared<shell::LongDictationState>(flags)));
  ShellLongDictation lock(flags);

  // The result says whether a lock was held: false here, true after emit_locked below.
  EXPECT_FALSE(lock.release_lock());
  *flags.lock_pending = true;
  // Taking the pending flag also clears it, so one request can lock one take only; the second call
  // returns false.
  EXPECT_TRUE(lock.take_lock_pending());
  EXPECT_FALSE(*flags.lock_pending);
  EXPECT_FALSE(lock.take_lock_pending());

  lock.emit_locked(fx.app);  // the record key's own lock: flags and event
  EXPECT_TRUE(lock.locked());
  EXPECT_EQ(fx.shell->emitted().back().name, "long-dictation-locked");
  EXPECT_TRUE(lock.release_lock());
  EXPECT_FALSE(lock.locked());

  *flags.finishing = true;
  *flags.swallow_release = true;
  EXPECT_TRUE(lock.finishing());
  // Both flags are raised first to show that ending the finish also drops swallow_release.
  lock.clear_finishing(fx.app, "done");
  EXPECT_FALSE(lock.finishing());
  EXPECT_FALSE(*flags.swallow_release);
}

class ProgramSpeechTest : public ::testing::Test {
 protected:
  ProgramSpeechTest() {
    folders->local_app_data_folder = temp.path();
    parts.dispatcher = stt;
    parts.model_label = [] { return std::string("deepinfra/whisper-large-v3-turbo"); };
    parts.folders = folders;
  }
  // Writes a file of exactly the given size, filled with zeros, and creates the models folder on
  // first use. The install check is therefore tested on name and size, not on content.
  void model_file(const std::string& name, std::size_t bytes) {
    const fs::path path = stt::models_dir(*folders) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
  }

  core::testing::TempFolder temp;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  std::shared_ptr<stt::testing::FakeDictationStt> stt = std::make_shared<stt::testing::FakeDictationStt>();
  ProgramSpeechParts parts;
};

TEST_F(ProgramSpeechTest, TranscribesThroughTheDispatcherWithItsMetadataAndItsSentences) {
  ProgramSpeech speech(parts);
  // The two answers are used in order: the first call gets the transcript, the second the error.
  stt->answer_transcript("hello there");
  stt->answer_error(std::string(stt::kNoSpeechSentence));
  auto heard = speech.transcribe_dictation("RIFF....", "en", true);
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->transcript, "hello there");
  EXPECT_EQ(heard->meta.provider, "deepinfra");
  EXPECT_EQ(heard->meta.word_count, 2u);
  ASSERT_EQ(stt->calls().size(), 1u);
  EXPECT_EQ(stt->calls()[0].language, "en");
  EXPECT_TRUE(stt->calls()[0].meeting_mode);

  auto refused = speech.transcribe_dictation("RIFF", "hi", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), stt::kNoSpeechSentence);
  EXPECT_EQ(speech.dictation_cloud_model_label(), "deepinfra/whisper-large-v3-turbo");
  // Empty parts hold no dispatcher, and the call must return an error instead of using a null
  // pointer.
  auto none = ProgramSpeech({}).transcribe_dictation("RIFF", "hi", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "speech-to-text is not available");
}

TEST_F(ProgramSpeechTest, AVoiceActivityModelIsASileroFileOfFullSizeInTheModelsFolder) {
  ProgramSpeech speech(parts);
  EXPECT_FALSE(speech.silero_vad_installed()) << "no models folder yet";
  // Three near misses: one byte too short, a name without the ggml- prefix, and an unfinished
  // .part file. The 5.1.0 file then passes at exactly the minimum size, so the version in the name
  // is not fixed.
  model_file("ggml-silero-v5.1.2.bin", kMinVadModelBytes - 1);
  model_file("silero-v5.bin", kMinVadModelBytes);
  model_file("ggml-silero-v5.1.2.bin.part", kMinVadModelBytes);
  EXPECT_FALSE(speech.silero_vad_installed());
  model_file("ggml-silero-v5.1.0.bin", kMinVadModelBytes);
  EXPECT_TRUE(speech.silero_vad_installed());
}

TEST_F(ProgramSpeechTest, TheDownloadRunsThroughTheMeetingModelStore) {
  test_http::TlsIdentity tls = test_http::TlsIdentity::self_signed();
  test_http::LoopbackServer server(tls);
  // Must be at least kMinVadModelBytes, or the finished download would not count as installed.
  const std::string model(900'000, 'v');
  server.reply("GET", "/m/ggml-silero-v5.1.2.bin", test_http::Reply::text(model));
  const std::string ca = (temp.path() / "ca.pem").string();
  // The temporary stream closes at the end of this statement, so the certificate is complete on
  // disk before the download needs it.
  std::ofstream(ca) << tls.certificate_pem;
  stt::detail::Sha256Stream digest;
  digest.update(model);

  shell::testing::AppFixture fx;
  meeting::ModelDownloadServices services;
  services.sources.folders = folders;
  services.settings = meeting::ModelDownloadSettings{server.url("/m"), "", digest.finish_hex()};
  services.extra_ca_file = ca;
  services.env = std::make_shared<support::Env>(support::Env::hermetic());
  services.progress = meeting::app_model_download_progress(fx.app);
  services.registry = std::make_shared<meeting::ModelDownloadRegistry>();
  parts.vad_source = std::make_shared<meeting::MeetingVadModelStore>(fx.app, services);
  ProgramSpeech speech(parts);
  EXPECT_FALSE(speech.silero_vad_installed());

  speech.download_dictation_silero_vad(fx.app);
  fx.app.executor().shutdown();  // the download task has run
  EXPECT_TRUE(speech.silero_vad_installed());
  // Progress events wait for the main thread, which a test has to run by hand; the last one must
  // report "done".
  fx.shell->fake_main_thread().run_pending();
  ASSERT_FALSE(fx.shell->emitted().empty());
  EXPECT_EQ(fx.shell->emitted().back().name, "meeting-model-download");
  EXPECT_EQ(fx.shell->emitted().back().payload["status"], support::json::Value("done"));
}

TEST_F(ProgramSpeechTest, WithoutItsOwnSourceTheBuildsStoreIsAsked) {
  // Only a build without a model host can show this without reaching that host.
  if (!meeting::ModelDownloadSettings::built_in().host.empty()) GTEST_SKIP() << "this build has a model host";
  support::log::testing::ScopedRecordingLogger logs;
  shell::testing::AppFixture fx;
  ProgramSpeech speech(parts);
  // No vad_source is set in parts, so the call falls back to the build's own store. The failure
  // reaches the log as a warning.
  speech.download_dictation_silero_vad(fx.app);
  fx.app.executor().shutdown();
  EXPECT_TRUE(
      logs.sink().contains(support::log::Level::Warn,
                           "[stt] Silero VAD download failed: http client: this build has no model download address"));
}

}  // namespace
}  // namespace hesk::dictation
