// The model downloads against a loopback HTTPS server (its identity trusted through the extra CA
// file) on a manual clock: progress, each way a transfer fails with the folder left as it was,
// cancellation, the one-download-per-name rule, the Silero download that follows a whisper model,
// the dictation model's completeness rule and a build without the settings.
#include "desktop/meeting/engine/models/model_downloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/engine/models/tests/model_tree.h"
#include "desktop/stt/model_transfer.h"
#include "desktop/stt/tests/transfer_bodies.h"
#include "support/log/testing/recording_sink.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::meeting {
namespace {

namespace fs = std::filesystem;
using shell::ModelDownloadProgress;
using stt::testing::pseudo_random_bytes;
using stt::testing::sha256_of;
using test_http::Reply;
using test_http::Step;
using testing::kCatalogModel;
using testing::ModelTree;

// Real-time limit for waiting on other threads. The manual clock cannot bound these waits, because
// it moves only when a test advances it. A passing run returns as soon as the awaited event
// happens.
constexpr std::chrono::seconds kRealBound{20};
constexpr std::string_view kSilero = "ggml-silero-v5.1.2.bin";

// Reads in binary mode, so the bytes come back unchanged. A missing file yields an empty string,
// so comparing it with a body fails as a plain mismatch instead of throwing.
std::string downloaded_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Progress as it arrives from the download threads, with a bounded real wait for one to come.
class ProgressLog {
 public:
  // The lock ends before the notification, so a woken waiter can take the mutex at once.
  void add(const ModelDownloadProgress& progress) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(progress);
    }
    changed_.notify_all();
  }
  // Returns a copy made under the lock, in order of arrival, so a test can examine it while
  // download threads keep adding events.
  std::vector<ModelDownloadProgress> of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<ModelDownloadProgress> out;
    for (const auto& p : seen_) {
      if (p.name == name) out.push_back(p);
    }
    return out;
  }
  // The predicate runs before the first wait, so an event that arrived earlier counts too. The
  // result is false once the real-time bound passes without a match.
  bool wait_for_status(std::string_view name, std::string_view status) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kRealBound, [&] {
      return std::any_of(seen_.begin(), seen_.end(),
                         [&](const auto& p) { return p.name == name && p.status == status; });
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  // Mutable, like the condition variable below, because the const readers have to lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ModelDownloadProgress> seen_;
};

// Gives each test its own folder tree, HTTPS server, clock, log and registry. Member order
// matters: the server is built from the identity declared before it, and the pool, declared last,
// is destroyed before the objects its tasks use.
class ModelDownloadsTest : public ::testing::Test {
 protected:
  // The certificate the server presents is also written out as the client's extra CA file; without
  // that the self-signed identity would not be accepted. The temporary stream closes at the end of
  // its statement, so the file is complete before a download reads it.
  ModelDownloadsTest() : server_(tls_) {
    ca_file_ = (tree_.root() / "ca.pem").string();
    std::ofstream(ca_file_) << tls_.certificate_pem;
  }

  // Builds a fresh value per call, so a test may alter its copy without affecting later ones. The
  // clock, the log and the registry are shared pointers and stay common to them all.
  ModelDownloadServices services() {
    ModelDownloadServices out;
    out.sources = tree_.sources();
    // The digests are those of the bodies the fixture holds, the whisper model's first and the
    // Silero model's second. A test that serves another body has to replace the digest or expect
    // the integrity check to fail.
    out.settings = ModelDownloadSettings{server_.url("/models"), sha256_of(whisper_), sha256_of(silero_)};
    out.clock = clock_;
    out.env = std::make_shared<support::Env>(support::Env::hermetic());
    out.extra_ca_file = ca_file_;
    // The callback holds its own reference to the log, so a background task can still report after
    // the call that started it has returned.
    out.progress = [log = log_](const ModelDownloadProgress& p) { log->add(p); };
    out.registry = registry_;
    return out;
  }
  // Each call makes a separate object. A cancellation or a refusal in one can therefore concern a
  // download started by another only through what they share, above all the registry.
  ModelDownloads make() { return ModelDownloads(services()); }

  // The prefix has to match the base address given in services(), or the scripted replies would
  // not meet the requests.
  std::string path_of(std::string_view name) const { return "/models/" + std::string(name); }
  fs::path model(std::string_view name) const { return tree_.models() / std::string(name); }
  fs::path part(std::string_view name) const { return tree_.models() / (std::string(name) + ".part"); }

  // Every entry of the models folder with its length.
  std::map<std::string, std::uintmax_t> models_folder() const {
    std::map<std::string, std::uintmax_t> out;
    // With the error code, a models folder that does not exist reads as an empty map instead of
    // throwing, so tests can assert that nothing was written even when the folder was never
    // created.
    std::error_code error;
    for (const auto& e : fs::directory_iterator(tree_.models(), error)) {
      out[e.path().filename().string()] = fs::file_size(e.path());
    }
    return out;
  }

  ModelTree tree_;
  test_http::TlsIdentity tls_ = test_http::TlsIdentity::self_signed();
  test_http::LoopbackServer server_;
  std::string ca_file_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<ProgressLog> log_ = std::make_shared<ProgressLog>();
  std::shared_ptr<ModelDownloadRegistry> registry_ = std::make_shared<ModelDownloadRegistry>();
  // Not a multiple of the 262,144-byte buffer: 38 whole buffers make 9,961,472 bytes and 38,528
  // remain, so the download also has to write a short last piece.
  std::string whisper_ = pseudo_random_bytes(10'000'000, 3);
  // Another seed gives other bytes and so another digest. The length equals the 900,000 total that
  // events carry when no response has announced one, and several expectations below repeat that
  // number.
  std::string silero_ = pseudo_random_bytes(900'000, 5);
  support::BlockingPool pool_;
};

TEST_F(ModelDownloadsTest, WhisperModelReportsEveryTwoMillionBytesThenSileroFollowsByItself) {
  // Both replies are in place before the call, because the Silero request follows without another
  // step by the test.
  server_.reply("GET", path_of(kCatalogModel), Reply::text(whisper_));
  server_.reply("GET", path_of(kSilero), Reply::text(silero_));
  auto done = make().meeting_download_whisper_model(kCatalogModel, pool_);
  ASSERT_TRUE(done) << done.error();

  // Whole 262,144-byte buffers reach the file: reports after 8, 16, 24 and 32 of them.
  const std::string name(kCatalogModel);
  // A report comes once at least 2,000,000 bytes have arrived since the last one: 7 buffers are
  // 1,835,008 bytes, 8 are 2,097,152. Counting restarts at each report, so the third comes after
  // 24 buffers, although 23 already pass 6,000,000. A fifth would need 40 buffers, more than the
  // file has, so "done" comes next.
  EXPECT_EQ(log_->of(kCatalogModel), (std::vector<ModelDownloadProgress>{
                                         {name, 0, 10'000'000, "downloading", std::nullopt},
                                         {name, 2'097'152, 10'000'000, "downloading", std::nullopt},
                                         {name, 4'194'304, 10'000'000, "downloading", std::nullopt},
                                         {name, 6'291'456, 10'000'000, "downloading", std::nullopt},
                                         {name, 8'388'608, 10'000'000, "downloading", std::nullopt},
                                         {name, 10'000'000, 10'000'000, "done", std::nullopt},
                                     }));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two ten-megabyte strings.
  EXPECT_TRUE(downloaded_bytes(model(kCatalogModel)) == whisper_);
  EXPECT_FALSE(fs::exists(part(kCatalogModel)));

  // No Silero model anywhere: its download was started without being awaited.
  ASSERT_TRUE(log_->wait_for_status(kSilero, "done"));
  // Just the first and last events are compared. They show that the background download reports
  // under its own name and with its own total.
  const auto silero_events = log_->of(kSilero);
  EXPECT_EQ(silero_events.front(), (ModelDownloadProgress{std::string(kSilero), 0, 900'000, "downloading", {}}));
  EXPECT_EQ(silero_events.back(), (ModelDownloadProgress{std::string(kSilero), 900'000, 900'000, "done", {}}));
  // The background task unregisters just after its last event.
  pool_.shutdown();
  EXPECT_TRUE(downloaded_bytes(model(kSilero)) == silero_);
  EXPECT_FALSE(registry_->running(kSilero));

  // In place now: no request, no event, no Silero download.
  log_->clear();
  // Counted after the pool has shut down, so the background Silero request is already included and
  // cannot raise the number later.
  const std::size_t requests = server_.request_count();
  // The fixture's pool has been shut down, so this call gets another one.
  support::BlockingPool second_pool;
  EXPECT_TRUE(make().meeting_download_whisper_model(kCatalogModel, second_pool));
  EXPECT_EQ(server_.request_count(), requests);
  EXPECT_TRUE(log_->of(kCatalogModel).empty());
}

TEST_F(ModelDownloadsTest, AFailedBackgroundSileroDownloadOnlyLogsItsWarning) {
  // Installed before the download starts, since the warning is the one trace the background
  // failure leaves for the test to find.
  support::log::testing::ScopedRecordingLogger logs;
  server_.reply("GET", path_of(kCatalogModel), Reply::text(whisper_));
  server_.reply("GET", path_of(kSilero), Reply::empty(503));
  auto done = make().meeting_download_whisper_model(kCatalogModel, pool_);
  // The whisper download still succeeds: the Silero result is not awaited, so its HTTP 503 cannot
  // reach this caller.
  ASSERT_TRUE(done) << done.error();
  pool_.shutdown();  // the background download has ended
  EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn,
                                   "[meeting_engine] auto Silero VAD download after whisper model: "
                                   "download failed: HTTP 503"));
  EXPECT_FALSE(fs::exists(model(kSilero)));
  EXPECT_FALSE(fs::exists(part(kSilero)));
}

// The name is checked against the catalog before any work, so a refusal causes neither a request
// nor a progress event.
TEST_F(ModelDownloadsTest, UnknownNameTouchesNothing) {
  auto refused = make().meeting_download_whisper_model("ggml-base.bin", pool_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown model: ggml-base.bin");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(log_->of("ggml-base.bin").empty());
}

TEST_F(ModelDownloadsTest, EveryFailureLeavesNoPartAndTheInstalledFileUntouched) {
  std::string corrupted = silero_;
  // Flips one bit and keeps the length, so the size check passes and the digest alone can reveal
  // the damage.
  corrupted[123'456] ^= 0x01;
  // Two whole buffers, then the connection closes before the announced length.
  const std::string half = silero_.substr(0, 524'288);
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    // The byte counts expected in the final error event. The total is the announced length if the
    // reply has one, otherwise 900,000.
    std::uint64_t received;
    std::uint64_t total;
    bool started;  // a "downloading" event came before the error
  };
  // The chunked reply ends normally but announces no length, so its 600,000 bytes are measured
  // against the expected 900,000. That is two whole buffers plus 75,712 bytes, so a short last
  // piece is counted when the body ends. The 404 is refused before its body matters, hence zero
  // bytes received.
  const std::vector<Case> cases = {
      {"not found", Reply::empty(404), "download failed: HTTP 404", 0, 900'000, false},
      {"early close", Reply::cut_short(half, 1'048'576), "download ended early (524288/1048576 bytes) — please retry",
       524'288, 1'048'576, true},
      {"no length and a short body", Reply::chunked({Step::send(silero_.substr(0, 600'000))}),
       "download ended early (600000/900000 bytes) — please retry", 600'000, 900'000, true},
      {"one corrupted byte", Reply::text(corrupted), "download failed its integrity check — please retry", 900'000,
       900'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    // A model too short to use is at the destination, and a leftover part of a killed attempt.
    tree_.file(model(kSilero), 50);
    // The old part has a length that none of the replies produces, and it has to be gone after the
    // failure as well.
    tree_.file(part(kSilero), 77);
    server_.reply("GET", path_of(kSilero), c.reply);

    auto done = make().ensure_silero_vad_model(pool_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // The 50-byte file is still there although it is unusable: the destination is replaced only
    // after a download has passed its checks.
    EXPECT_EQ(models_folder(), (std::map<std::string, std::uintmax_t>{{std::string(kSilero), 50}}));
    const auto seen = log_->of(kSilero);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (ModelDownloadProgress{std::string(kSilero), c.received, c.total, "error", c.error}));
    // A refused status gives the error as the first event, while a failure during the body comes
    // after a "downloading" event.
    EXPECT_EQ(seen.front().status, c.started ? "downloading" : "error");
    EXPECT_FALSE(registry_->running(kSilero));
  }
}

TEST_F(ModelDownloadsTest, SettingsAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string name;
    ModelDownloadSettings settings;
    std::string error;
  };
  // Each entry breaks one rule. The last has a digest for the whisper model but none for Silero,
  // which shows that the digest is required for the file being fetched.
  const Case cases[] = {
      {"a build without the settings", ModelDownloadSettings{},
       "http client: this build has no model download address"},
      {"plain http", ModelDownloadSettings{"http://127.0.0.1:9/models", "", sha256_of(silero_)},
       "http client: the model download address must be https"},
      {"no digest", ModelDownloadSettings{server_.url("/models"), sha256_of(whisper_), ""},
       "http client: this build has no SHA-256 digest for ggml-silero-v5.1.2.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    ModelDownloadServices with = services();
    with.settings = c.settings;
    auto done = ModelDownloads(with).ensure_silero_vad_model(pool_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // A refusal before any request still produces one error event, with the same text as the
    // returned error.
    EXPECT_EQ(log_->of(kSilero),
              (std::vector<ModelDownloadProgress>{{std::string(kSilero), 0, 900'000, "error", c.error}}));
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(models_folder().empty());
}

// Only a build whose address would be tried is offered the download; every other build names
// the models folder and the catalog file for the user to put it there.
TEST_F(ModelDownloadsTest, TheWhisperModelIsPlacedByHandOnlyWithoutAnHttpsAddress) {
  const ManualModelPlacement by_hand{tree_.models().string(), std::string(kCatalogModel)};
  struct Case {
    std::string name;
    std::string host;
    std::optional<ManualModelPlacement> expected;
  };
  // An address made of slashes counts as none, and the scheme is compared without regard to case.
  // Both digests are empty throughout, so the address alone decides.
  const Case cases[] = {
      {"no host", "", by_hand},
      {"only slashes", "///", by_hand},
      {"plain http", "http://127.0.0.1:9/models", by_hand},
      {"https", "https://models.example.test/m", std::nullopt},
      {"https in capitals", "HTTPS://models.example.test/m", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whisper_model_placement(tree_.sources(), ModelDownloadSettings{c.host, "", ""}), c.expected);
  }
}

TEST_F(ModelDownloadsTest, SilentHostTimesOutOnTheClock) {
  auto gate = server_.gate();
  server_.reply("GET", path_of(kSilero), Reply::text(silero_).held_by(gate));
  // The call blocks until the transfer ends, so it runs on the pool while the test thread drives
  // the clock.
  auto running = pool_.spawn([this] { return make().ensure_silero_vad_model(pool_); });
  // The clock may move only after the request has arrived. Moved earlier, the advance could fall
  // before the transfer began to wait and would then end nothing.
  ASSERT_TRUE(gate->wait_arrivals(1, kRealBound));
  clock_->advance(stt::kTransferHttpTimeout);
  auto ended = running.join();
  // Opened after the join, so the held reply cannot arrive in time and turn the timeout into a
  // success.
  gate->open();
  // Two results are nested here: the outer one says that the pool task ran, the inner one is the
  // download's own.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().starts_with("request failed: ")) << ended->error();
  EXPECT_EQ(log_->of(kSilero).back().status, "error");
  EXPECT_TRUE(models_folder().empty());
}

TEST_F(ModelDownloadsTest, CancelStopsTheRunningDownloadOnlyAndALaterStartWorks) {
  // A request made while nothing runs is dropped when the next download starts.
  make().cancel_model_download(kSilero);

  auto pause = server_.gate();
  // The first chunk holds one whole 262,144-byte buffer and 37,856 bytes more. The pause then
  // keeps the transfer unfinished for as long as the test needs.
  server_.reply("GET", path_of(kSilero),
                Reply::chunked(
                    {Step::send(silero_.substr(0, 300'000)), Step::pause(pause), Step::send(silero_.substr(300'000))}));
  auto running = pool_.spawn([this] { return make().ensure_silero_vad_model(pool_); });
  ASSERT_TRUE(pause->wait_arrivals(1, kRealBound));
  // Sent through a different object than the one downloading; the shared registry carries the
  // request across.
  make().cancel_model_download(kSilero);
  auto stopped = running.join();
  pause->open();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error(), "cancelled");
  EXPECT_TRUE(models_folder().empty());
  const ModelDownloadProgress last = log_->of(kSilero).back();
  EXPECT_EQ(last.status, "cancelled");
  // The caller gets "cancelled" as an error, but the event carries it as a status without error
  // text.
  EXPECT_EQ(last.error, std::nullopt);
  // Whole buffers only, and nothing after the pause.
  EXPECT_EQ(last.received, 262'144u);

  // Replaces the paused reply. The success that follows shows that the earlier cancellation does
  // not carry over to a new download.
  server_.reply("GET", path_of(kSilero), Reply::text(silero_));
  auto again = make().ensure_silero_vad_model(pool_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(downloaded_bytes(model(kSilero)) == silero_);
}

TEST_F(ModelDownloadsTest, SecondSileroDownloadIsRefusedWhileTheFirstCompletes) {
  auto gate = server_.gate();
  server_.reply("GET", path_of(kSilero), Reply::text(silero_).held_by(gate));
  auto first = pool_.spawn([this] { return make().ensure_silero_vad_model(pool_); });
  // Once the request has arrived, the first download is certainly registered, so the second call
  // cannot overtake it.
  ASSERT_TRUE(gate->wait_arrivals(1, kRealBound));

  auto second = make().ensure_silero_vad_model(pool_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Silero VAD is already downloading");
  gate->open();
  auto completed = first.join();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(*completed) << completed->error();
  // The refused call sent nothing: the single request belongs to the first download.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(downloaded_bytes(model(kSilero)) == silero_);
}

TEST_F(ModelDownloadsTest, DictationModelIsReplacedWhenIncompleteAndKeptWhenComplete) {
  tree_.silero(tree_.models());  // so no Silero download follows
  const std::string small_model = pseudo_random_bytes(700'000, 9);
  ModelDownloadServices with = services();
  // services() carries the digest of the large body, so the digest of the body served here has to
  // take its place.
  with.settings.whisper_sha256 = sha256_of(small_model);
  server_.reply("GET", path_of(kCatalogModel), Reply::text(small_model));
  const fs::path destination = model(kCatalogModel);

  // Sparse: too short to be the model, so it is deleted and fetched again.
  tree_.file(destination, 100'000'000);
  auto fetched = ModelDownloads(with).download_dictation_model(pool_);
  ASSERT_TRUE(fetched) << fetched.error();
  // The new file is accepted on its digest, although at 700,000 bytes it is far shorter than the
  // one just rejected.
  EXPECT_TRUE(downloaded_bytes(destination) == small_model);
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(log_->of(kCatalogModel).back().status, "done");

  // Long enough to count as complete: nothing is fetched and the file stays.
  tree_.file(destination, 140'000'000);
  log_->clear();
  // The file cannot match the digest, which belongs to a 700,000-byte body, so completeness is
  // judged here without it. The limit lies somewhere between the 100,000,000 bytes rejected above
  // and these 140,000,000.
  EXPECT_TRUE(ModelDownloads(with).download_dictation_model(pool_));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(fs::file_size(destination), 140'000'000u);
  EXPECT_TRUE(log_->of(kCatalogModel).empty());
}

}  // namespace
}  // namespace hesk::meeting
