// The meeting settings and speech model commands through the installed dispatcher, on a
// temporary app-data folder with sparse model files: the knobs the page may change and what it
// reads back, the catalogue and listing of whisper model files, deletion and clean-up with the
// active model knob following, the dictation and Silero model files, download cancels and the
// meetings folder clean-up.
#include "desktop/commands/meeting/meeting_model_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/commands/dictation/model_download_commands.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/models/tests/whisper_model_stub.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/stt/detail/sha256_stream.h"
#include "platform/credentials/fake/fake_credential_store.h"
#include "platform/uri/fake/fake_uri_opener.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using support::json::Array;
using support::json::Object;
using support::json::Value;

constexpr std::string_view kCatalogFile = "ggml-oriserve-hinglish-fp16.bin";
constexpr std::string_view kSileroModelFile = "ggml-silero-v5.1.2.bin";
constexpr std::string_view kModelKnob = "TOLVANE_WHISPER_CPP_MODEL";
// Where the program records the model it found itself; the knob stays the user's.
constexpr std::string_view kChosenModel = "TOLVANE_WHISPER_CHOSEN_MODEL";

// A file that is missing or cannot be opened gives an empty string and no error, so comparing the
// bytes before and after a call also works when nothing has been saved yet.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A sparse file of `size` bytes.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  // Opening truncates, so a second call on the same path starts again from nothing. The temporary
  // stream is closed at the end of the statement, before the file is resized.
  std::ofstream(path, std::ios::binary).flush();
  fs::resize_file(path, size);
}

void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the bytes are flushed and the file closed when the statement
  // ends; code that reads the file on the next line sees all of it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs the installed commands on a temporary app-data folder with a fake credential store, and
// looks at results both through replies and directly on disk. Each test starts with no settings
// file and no models folder, and creates the model files it needs itself.
struct MeetingModelCommands : ::testing::Test {
  core::testing::TempFolder data;
  shell::testing::AppFixture fixture;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  support::Env env = support::Env::hermetic();
  std::shared_ptr<platform::FakeCredentialStore> credentials = std::make_shared<platform::FakeCredentialStore>();
  std::shared_ptr<meeting::MeetingEngineState> engine = std::make_shared<meeting::MeetingEngineState>();

  void SetUp() override {
    ASSERT_TRUE(data.ok());
    folders->local_app_data_folder = data.path() / "local";
    env.set("HOME", (data.path() / "home").string());
    // Start-up makes the app-data folder before any page can call.
    fs::create_directories(core::app_data_dir(*folders));
    // The settings are global, so they are bound to this test's folder, environment and credential
    // store before the commands are installed.
    meeting::reset_meeting_settings_for_tests({folders, env, credentials});
    fixture.states->manage(engine);
    install(fixture.app, CommandServices{folders, env, std::make_shared<platform::FakeUriOpener>()});
  }
  void TearDown() override {
    // Commands are cut off first, then the settings let go of this test's folders, which are
    // removed with the fixture.
    fixture.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  // Waits at most 20 seconds. On a timeout the failure names the command, and the "no answer"
  // rejection lets the caller's comparison fail normally.
  CommandAnswer call(std::string_view name, Value payload = Object{}) {
    auto answer = fixture.shell->invoke("main", name, std::move(payload))->wait(std::chrono::seconds(20));
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(rejection("no answer"));
  }
  CommandAnswer set_knob(std::string_view key, Value value) {
    return call("meeting_settings_set", Object{{"key", std::string(key)}, {"value", std::move(value)}});
  }
  // Returns the value without looking at whether the call was rejected; a refused read would show
  // as a mismatch with the expected snapshot.
  Value knobs() { return call("meeting_settings_get").value; }

  fs::path models() const { return core::app_data_dir(*folders) / "models"; }
  fs::path model(std::string_view name) const { return models() / std::string(name); }
  fs::path settings_file() const { return core::app_data_dir(*folders) / "meeting-settings.json"; }
  // A directory is listed in no particular order, hence the sort before comparing. The iterator
  // throws when the models folder does not exist, so a test must have created a file there first.
  std::vector<std::string> models_left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(models())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes the preferences to disk after the commands were installed, and tests rely on the next
  // call seeing them. The assertion only leaves this helper, so a failed save is reported but does
  // not stop the calling test.
  void store_prefs(std::string dictation, std::string model_key) const {
    core::DesktopPrefs prefs;
    prefs.dictation_stt = std::move(dictation);
    prefs.local_stt_model = std::move(model_key);
    ASSERT_TRUE(core::save_prefs(*folders, prefs));
  }
};

TEST_F(MeetingModelCommands, KnobsAreStoredTrimmedAndRemovedWhenBlank) {
  EXPECT_EQ(knobs(), Value(Object{})) << "a fresh installation has none";
  struct Case {
    const char* name;
    std::string key;
    Value value;
    std::optional<std::string> refusal;
    Value after;  // the whole snapshot
  };
  // The rows build on each other and must keep their order: the language stored by the first stays
  // in the snapshots until the row "empty removes", and the folder knob lives for one row.
  const Case cases[] = {
      {"spaces are trimmed",
       "TOLVANE_MEETING_LANGUAGE",
       Value("  hi \t"),
       {},
       Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}},
      {"a whisper knob",
       "TOLVANE_WHISPER_CPP_MODEL_DIR",
       Value(" /m "),
       {},
       Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}, {"TOLVANE_WHISPER_CPP_MODEL_DIR", "/m"}}},
      {"blank removes", "TOLVANE_WHISPER_CPP_MODEL_DIR", Value("   "), {}, Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}},
      {"lower case is no meeting knob", "tolvane_meeting_language", Value("en"),
       "rejected non-meeting setting key: tolvane_meeting_language", Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}},
      {"another prefix", "DEEPINFRA_API_KEY", Value("k"), "rejected non-meeting setting key: DEEPINFRA_API_KEY",
       Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}},
      {"the whisper tool", "TOLVANE_WHISPER_CPP_BIN", Value("/tmp/evil"),
       "rejected setting key that names a program to run: TOLVANE_WHISPER_CPP_BIN",
       Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}},
      {"the whisper tool outside the prefixes", "WHISPER_CPP_BIN", Value("/tmp/evil"),
       "rejected non-meeting setting key: WHISPER_CPP_BIN", Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}},
      {"empty removes", "TOLVANE_MEETING_LANGUAGE", Value(""), {}, Object{}},
      {"null removes", "TOLVANE_MEETING_VAD", Value(), {}, Object{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for every row, because accepted rows change the file and a refusal is measured
    // against the state just before it.
    const std::string file_before = read_bytes(settings_file());
    CommandAnswer answer = set_knob(c.key, c.value);
    if (c.refusal) {
      EXPECT_EQ(answer, rejection(*c.refusal));
      EXPECT_EQ(read_bytes(settings_file()), file_before) << "nothing saved on a refusal";
    } else {
      EXPECT_EQ(answer, kNull) << answer.value.dump();
    }
    // The whole snapshot is compared after refusals too, so a rejected key that was kept in memory
    // but not saved would still be noticed.
    EXPECT_EQ(knobs(), c.after);
  }
  // An absent value is none, like null.
  ASSERT_EQ(set_knob("TOLVANE_MEETING_VAD", Value("off")), kNull);
  // The knob was set to "off" just before, so the empty snapshot that follows proves a removal. In
  // the last row of the table there was nothing to remove.
  EXPECT_EQ(call("meeting_settings_set", Object{{"key", "TOLVANE_MEETING_VAD"}}), kNull);
  EXPECT_EQ(knobs(), Value(Object{}));
}

TEST_F(MeetingModelCommands, UnreadableSettingsFileReadsAsNoKnobs) {
  write_text(settings_file(), "{not json");
  // The file was written without going through the settings, so they are reset to start from what
  // is on disk.
  meeting::reset_meeting_settings_for_tests({folders, env, credentials});
  EXPECT_EQ(knobs(), Value(Object{}));
}

// Credential knobs go to the credential store; neither the settings reply nor the file holds
// them, also when an older file had one in the clear.
TEST_F(MeetingModelCommands, NoReplyCarriesAKeyValue) {
  constexpr std::string_view kSecret = "sk-very-secret";
  // One credential knob and one ordinary knob in the same file, so the test shows that the first
  // is held back while the second is still read.
  write_text(settings_file(),
             R"({"TOLVANE_MEETING_CLEANUP_API_KEY": "sk-very-secret", "TOLVANE_MEETING_LANGUAGE": "hi"})");
  meeting::reset_meeting_settings_for_tests({folders, env, credentials});
  EXPECT_EQ(knobs(), Value(Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}));

  EXPECT_EQ(set_knob("TOLVANE_MEETING_AI_API_KEY", Value(std::string(kSecret))), kNull);
  // The key is kept in the credential store under the name of its knob.
  EXPECT_EQ(credentials->stored("TOLVANE_MEETING_AI_API_KEY"), std::string(kSecret));
  const Value all = knobs();
  EXPECT_EQ(all, Value(Object{{"TOLVANE_MEETING_LANGUAGE", "hi"}}));
  EXPECT_EQ(all.dump().find(kSecret), std::string::npos);
  // The key in the older file and the one set here have the same text, so this single search shows
  // that both are gone from the file, the old clear copy included.
  EXPECT_EQ(read_bytes(settings_file()).find(kSecret), std::string::npos);

  // With the store refusing to save, the error goes back to the page. A different key is used, and
  // the reply must not quote it.
  credentials->fail_always(platform::CredentialCall::Set, "locked");
  CommandAnswer refused = set_knob("TOLVANE_MEETING_AI_API_KEY", Value("sk-other-secret"));
  ASSERT_TRUE(refused.rejected);
  EXPECT_EQ(refused.value.dump().find("sk-other-secret"), std::string::npos) << refused.value.dump();
}

TEST_F(MeetingModelCommands, CatalogueAndListingReportTheFilesAsTheyAre) {
  // With no file on disk the catalogue still has its entry, with its own size and installed as
  // false, while the listing below is empty because it goes by files.
  EXPECT_EQ(
      call("meeting_whisper_model_catalog"),
      reply(Array{Object{{"name", std::string(kCatalogFile)}, {"size_bytes", 148'000'000}, {"installed", false}}}));
  EXPECT_EQ(call("meeting_list_whisper_models"), reply(Array{}));

  // A partial model: the catalogue keeps its own size, the listing flags it.
  sparse_file(model(kCatalogFile), 500'000);
  // Any file of that name makes the catalogue say installed, even 500'000 of 148'000'000 bytes.
  // Whether the model is complete has to be read from the listing.
  EXPECT_EQ(
      call("meeting_whisper_model_catalog"),
      reply(Array{Object{{"name", std::string(kCatalogFile)}, {"size_bytes", 148'000'000}, {"installed", true}}}));
  const std::string path = model(kCatalogFile).string();
  EXPECT_EQ(call("meeting_list_whisper_models"), reply(Array{Object{{"name", std::string(kCatalogFile)},
                                                                    {"path", path},
                                                                    {"size_bytes", 500'000},
                                                                    {"active", false},
                                                                    {"incomplete", true}}}));

  // At the full size the same file is no longer incomplete and also becomes the active model,
  // although the test has set no knob.
  meeting::testing::write_whisper_model_stub(model(kCatalogFile), 148'000'000);
  EXPECT_EQ(call("meeting_list_whisper_models"), reply(Array{Object{{"name", std::string(kCatalogFile)},
                                                                    {"path", path},
                                                                    {"size_bytes", 148'000'000},
                                                                    {"active", true},
                                                                    {"incomplete", false}}}));
}

TEST_F(MeetingModelCommands, DeleteRefusesBadNamesAndAbsentFiles) {
  // Both files exist under names that are refused, so their rejections come from the name and not
  // from a missing file.
  sparse_file(model(kSileroModelFile), 900'000);
  sparse_file(model("ggml-base.BIN"), 2'000'000);
  struct Case {
    const char* name;
    std::string model;
    std::string refusal;
  };
  // A name must start with "ggml-" and end in lower-case ".bin", without slashes, backslashes or
  // two dots in a row. "ggml-..bin" has the right start and ending and fails on the dots alone;
  // the first row is refused although its path would end up inside the models folder.
  const Case cases[] = {
      {"a slash", "ggml-x/../ggml-base.bin", "invalid model name"},
      {"a backslash", "ggml-a\\b.bin", "invalid model name"},
      {"a parent step", "ggml-..bin", "invalid model name"},
      {"the Silero model", std::string(kSileroModelFile), "invalid model name"},
      {"capital ending", "ggml-base.BIN", "invalid model name"},
      {"no ggml- start", "base.bin", "invalid model name"},
      {"absent", "ggml-absent.bin", "model is not installed"},
      {"a folder of that name", "ggml-folder.bin", "model is not installed"},
  };
  // An entry of a valid name that is a folder counts as not installed, and the last check shows
  // that it is left in place.
  fs::create_directories(model("ggml-folder.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("meeting_delete_whisper_model", Object{{"name", c.model}}), rejection(c.refusal));
  }
  // No refusal removed anything: the two files and the folder are all still there.
  EXPECT_EQ(models_left(),
            (std::vector<std::string>{"ggml-base.BIN", "ggml-folder.bin", std::string(kSileroModelFile)}));
}

// The catalogue file is also the dictation model: dictation running on it keeps it.
TEST_F(MeetingModelCommands, DeletingTheOnlyModelClearsTheActiveKnob) {
  sparse_file(model(kCatalogFile), 148'000'000);
  sparse_file(model(std::string(kCatalogFile) + ".part"), 4'000);
  const std::string path = model(kCatalogFile).string();
  // The model that was found is returned and recorded as the chosen one. The knob snapshot below
  // holds that single entry, so the user's own model knob was not written.
  EXPECT_EQ(call("meeting_ensure_active_model"), reply(Value(path)));
  EXPECT_EQ(knobs(), Value(Object{{std::string(kChosenModel), path}}));

  // Local dictation with this model key is what blocks the deletion. The second call to
  // store_prefs keeps the key and changes only the dictation choice, and that is enough to allow
  // it.
  store_prefs("local", "oriserve");
  EXPECT_EQ(call("meeting_delete_whisper_model", Object{{"name", std::string(kCatalogFile)}}),
            rejection("Switch dictation to Cloud Nemotron before removing the active Oriserve model."));
  EXPECT_TRUE(fs::exists(model(kCatalogFile)));

  store_prefs("cloud-deepinfra-whisper-v3-turbo", "oriserve");
  EXPECT_EQ(call("meeting_delete_whisper_model", Object{{"name", std::string(kCatalogFile)}}), kNull);
  EXPECT_FALSE(fs::exists(model(kCatalogFile)));
  EXPECT_TRUE(fs::exists(model(std::string(kCatalogFile) + ".part"))) << "a partial download is its download's";
  // With no usable model left the answer is null, and the recorded path must be gone, or it would
  // name a file that no longer exists.
  EXPECT_EQ(call("meeting_ensure_active_model"), kNull);
  EXPECT_FALSE(knobs().contains(kChosenModel));
}

TEST_F(MeetingModelCommands, ReclaimKeepsTheCatalogueModelItsDownloadAndSilero) {
  // Of the six files two have to go: the other model and the other partial download. The text file
  // shows that the clean-up does not empty the folder.
  sparse_file(model(kCatalogFile), 148'000'000);
  sparse_file(model(std::string(kCatalogFile) + ".part"), 7'000);
  sparse_file(model(kSileroModelFile), 900'000);
  sparse_file(model("ggml-small.bin"), 3'000'000);
  sparse_file(model("ggml-base.bin.part"), 12'345);
  sparse_file(model("notes.txt"), 10);
  // The user's knob names a model that the clean-up is about to remove, which makes the difference
  // between that knob and the recorded choice visible.
  ASSERT_TRUE(meeting::update_meeting_setting(kModelKnob, model("ggml-small.bin").string()));

  CommandAnswer first = call("reclaim_old_models");
  // The removed files are listed by name, and their sizes add up: 12'345 + 3'000'000 = 3'012'345
  // bytes freed.
  EXPECT_EQ(first, reply(Object{{"removed", Array{Object{{"name", "ggml-base.bin.part"}, {"size_bytes", 12'345}},
                                                  Object{{"name", "ggml-small.bin"}, {"size_bytes", 3'000'000}}}},
                                {"freed_bytes", 3'012'345}}));
  EXPECT_EQ(models_left(), (std::vector<std::string>{std::string(kCatalogFile), std::string(kCatalogFile) + ".part",
                                                     std::string(kSileroModelFile), "notes.txt"}));
  EXPECT_EQ(knobs()[std::string(kChosenModel)], Value(model(kCatalogFile).string())) << "reconciled to what is left";
  EXPECT_EQ(knobs()[std::string(kModelKnob)], Value(model("ggml-small.bin").string())) << "the user's value stays";

  // The other name of the same clean-up, with nothing left to remove.
  EXPECT_EQ(call("meeting_cleanup_legacy_whisper_models"), reply(Object{{"removed", Array{}}, {"freed_bytes", 0}}));
}

TEST_F(MeetingModelCommands, DictationAndSileroModelFiles) {
  const std::string dictation = core::hinglish_model_path(*folders).string();
  // The file is there but too short to count: installed is false while size_bytes gives the real
  // length. At 133'199'999 it is one byte under nine tenths of 148'000'000. The catalogue is less
  // strict and calls a far smaller file installed.
  sparse_file(model(kCatalogFile), 133'199'999);
  EXPECT_EQ(call("dictation_model_status"),
            reply(Object{{"installed", false}, {"size_bytes", 133'199'999}, {"path", dictation}}));
  sparse_file(model(kCatalogFile), 148'000'000);
  EXPECT_EQ(call("dictation_model_status"),
            reply(Object{{"installed", true}, {"size_bytes", 148'000'000}, {"path", dictation}}));

  store_prefs("local", "oriserve");
  EXPECT_EQ(call("delete_dictation_model"),
            rejection("Switch dictation to Cloud Nemotron before removing the active Oriserve model."));
  EXPECT_TRUE(fs::exists(model(kCatalogFile)));
  store_prefs("cloud-deepinfra-whisper-v3-turbo", "oriserve");
  // This command also removes the partial download, unlike meeting_delete_whisper_model, which
  // leaves it.
  sparse_file(model(std::string(kCatalogFile) + ".part"), 10);
  EXPECT_EQ(call("delete_dictation_model"), kNull);
  EXPECT_TRUE(models_left().empty()) << "the model and its partial download";
  EXPECT_EQ(call("delete_dictation_model"), kNull) << "nothing to delete is no failure";

  // For an absent file the size is 0 and the path is empty, whereas the dictation status names the
  // path where the model would be in any case.
  EXPECT_EQ(
      call("silero_vad_model_status"),
      reply(Object{{"name", std::string(kSileroModelFile)}, {"installed", false}, {"size_bytes", 0}, {"path", ""}}));
  sparse_file(model(kSileroModelFile), 900'000);
  EXPECT_EQ(call("silero_vad_model_status"), reply(Object{{"name", std::string(kSileroModelFile)},
                                                          {"installed", true},
                                                          {"size_bytes", 900'000},
                                                          {"path", model(kSileroModelFile).string()}}));
  EXPECT_EQ(call("meeting_delete_silero_vad_model"), kNull);
  EXPECT_FALSE(fs::exists(model(kSileroModelFile)));
  // A second deletion finds no file and still succeeds, so the page need not check first.
  EXPECT_EQ(call("meeting_delete_silero_vad_model"), kNull);
}

TEST_F(MeetingModelCommands, CleanupSweepsOnlyEmptyMeetingsAndWorkFiles) {
  const fs::path meetings = core::app_data_dir(*folders) / "meetings";
  // Three meetings cover the three outcomes: the first has audio only and is left alone, the
  // second has a state file and an empty live folder and goes whole, the third has a final
  // transcript and loses only its work files.
  write_text(meetings / "local-1-1" / "mic.wav", "RIFF");
  write_text(meetings / "local-2-1" / "meeting.state.json", R"({"phase":"failed","updated_at_ms":1,"error":null})");
  fs::create_directories(meetings / "local-2-1" / "live");
  write_text(meetings / "local-3-1" / "meeting.transcript.final.json", "{}");
  write_text(meetings / "local-3-1" / "live" / "w1.wav", "x");
  write_text(meetings / "local-3-1" / "mic.asr.wav", "x");
  fs::create_directories(meetings / "local-3-1" / "mic.asr-chunks");
  // A folder beside the meetings that has neither audio nor a transcript. It would look empty by
  // the rule for meetings, so the test makes sure it is not swept with them.
  write_text(meetings / ".digests" / "d1.json", "{}");

  EXPECT_EQ(call("meeting_cleanup_storage"), kNull);
  EXPECT_TRUE(fs::exists(meetings / "local-1-1" / "mic.wav")) << "audio without a transcript stays";
  EXPECT_FALSE(fs::exists(meetings / "local-2-1")) << "neither audio nor a transcript: removed whole";
  EXPECT_TRUE(fs::exists(meetings / "local-3-1" / "meeting.transcript.final.json"));
  // With the final transcript in place, the live pieces, the converted audio and its chunk folder
  // are removed, and the transcript itself stays.
  EXPECT_FALSE(fs::exists(meetings / "local-3-1" / "live"));
  EXPECT_FALSE(fs::exists(meetings / "local-3-1" / "mic.asr.wav"));
  EXPECT_FALSE(fs::exists(meetings / "local-3-1" / "mic.asr-chunks"));
  EXPECT_TRUE(fs::exists(meetings / ".digests" / "d1.json"));
}

// Computes the digest from the bytes the test serves, so the expected value follows the body when
// its size or content changes.
std::string sha256_hex_of(std::string_view bytes) {
  stt::detail::Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

// The download commands and the cancel share one registry, as in the program; the model host is
// a loopback HTTPS server that pauses the reply until the test lets it go on.
TEST(MeetingModelDownloadCancel, CancelEndsTheRunningDownloadAndIgnoresOtherNames) {
  core::testing::TempFolder data;
  ASSERT_TRUE(data.ok());
  shell::testing::AppFixture fixture;
  auto folders = std::make_shared<core::FixedFolderProvider>();
  folders->local_app_data_folder = data.path() / "local";
  meeting::reset_meeting_settings_for_tests({folders, support::Env::hermetic(), nullptr});
  // The server signs its own certificate, which no system store knows. Its PEM text is written to
  // a file and given to the download as an extra authority, so the HTTPS connection can be
  // verified.
  test_http::TlsIdentity tls = test_http::TlsIdentity::self_signed();
  test_http::LoopbackServer server{tls};
  const std::string whisper(1'200'000, 'w');
  const std::string ca = (data.path() / "ca.pem").string();
  std::ofstream(ca) << tls.certificate_pem;
  const fs::path models = core::app_data_dir(*folders) / "models";
  sparse_file(models / std::string(kSileroModelFile), 900'000);  // no Silero download follows

  auto registry = std::make_shared<meeting::ModelDownloadRegistry>();
  meeting::ModelDownloadServices base;
  // The address points at the loopback server and the first digest belongs to the body it serves,
  // so a rejection in this test cannot be blamed on a checksum mismatch.
  base.settings = meeting::ModelDownloadSettings{server.url("/m"), sha256_hex_of(whisper), sha256_hex_of("silero")};
  base.extra_ca_file = ca;
  // The same registry goes to the download commands here and to the meeting commands below. With
  // two separate ones the cancel would look in a registry that does not hold the download.
  base.registry = registry;
  const CommandServices services{folders, support::Env::hermetic(), std::make_shared<platform::FakeUriOpener>()};
  // Bound by hand and not through install, because the download commands need the test's own
  // address, certificate file and registry.
  auto dispatcher = std::make_shared<Dispatcher>(fixture.app);
  bind_model_download_commands(*dispatcher, services, base);
  bind_meeting_model_commands(*dispatcher, services, registry);
  fixture.shell->set_command_handler(command_handler(dispatcher));

  auto pause = server.gate();
  // The body of 1'200'000 bytes is cut in two: 400'000 are sent, then the server waits, and the
  // other 800'000 follow only after the pause is opened. The download is therefore sure to be
  // unfinished when the cancel arrives.
  server.reply(
      "GET", "/m/" + std::string(kCatalogFile),
      test_http::Reply::chunked({test_http::Step::send(whisper.substr(0, 400'000)), test_http::Step::pause(pause),
                                 test_http::Step::send(whisper.substr(400'000))}));
  // Not waited for here: the handle is kept so that the cancel commands can be answered while the
  // download is still running.
  auto download =
      fixture.shell->invoke("main", "meeting_download_whisper_model", Object{{"name", std::string(kCatalogFile)}});
  // Returns once the server has reached the pause, so the download has been requested and is under
  // way. A cancel sent earlier could find nothing to cancel and would still answer null.
  ASSERT_TRUE(pause->wait_arrivals(1));

  auto cancel = [&](std::string_view name) {
    return fixture.shell->invoke("main", "meeting_cancel_model_download", Object{{"name", std::string(name)}})
        ->wait(std::chrono::seconds(20));
  };
  EXPECT_EQ(cancel("ggml-other.bin"), kNull) << "no download of that name runs";
  // A null answer alone cannot tell a cancel that did nothing from one that worked, so the
  // registry is asked whether the real download still runs.
  EXPECT_TRUE(registry->running(kCatalogFile));
  EXPECT_EQ(cancel(kCatalogFile), kNull);
  // The end is awaited while the server still holds back the rest, so the download has to stop
  // because of the cancel and not because more data came in. The pause is opened afterwards to let
  // the server finish.
  auto ended = download->wait(std::chrono::seconds(20));
  pause->open();
  // A wait that timed out gives an empty optional, which does not equal any answer, so a hanging
  // download fails here as well.
  EXPECT_EQ(ended, rejection("cancelled"));
  EXPECT_FALSE(fs::exists(models / std::string(kCatalogFile)));
  // The name is free again in the registry once the download has ended.
  EXPECT_FALSE(registry->running(kCatalogFile));
  fixture.shell->set_command_handler({});
  meeting::reset_meeting_settings_for_tests({});
}

}  // namespace
}  // namespace hesk::commands
