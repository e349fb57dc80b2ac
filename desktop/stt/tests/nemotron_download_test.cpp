// The Nemotron download against a loopback HTTPS server serving a table the test makes (small
// files with their own sizes and digests): the progress events, each way a transfer fails, the
// one-at-a-time rule for concurrent requests, a stop during a transfer, and after every failure
// the models folder exactly as it was.
#include "desktop/stt/nemotron_download.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/stt/nemotron_catalog.h"
#include "desktop/stt/tests/model_files.h"
#include "desktop/stt/tests/stt_fixture.h"
#include "desktop/stt/tests/transfer_bodies.h"
#include "support/base/panic.h"
#include "support/events/recording_app_events.h"
#include "support/runtime/executor.h"
#include "support/time/manual_clock.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/tls_identity.h"

namespace hesk::stt {
namespace {

using testing::kQ4File;
using testing::kQ8File;

using test_http::Reply;
using test_http::Step;
using testing::SttFolder;

// Real-time limit on each wait for another thread to reach a known point, so a lost request fails
// its ASSERT_TRUE instead of hanging the run.
constexpr std::chrono::seconds kRealBound{20};

// One decoded event without its name and total, which progress() checks itself. The defaulted
// comparison lets a test compare a whole run of events in one EXPECT_EQ.
struct Progress {
  std::uint64_t received;
  std::string status;
  std::optional<std::string> error;
  bool operator==(const Progress&) const = default;
};

class NemotronDownloadTest : public ::testing::Test {
 protected:
  // The table is filled in the body, not the initialiser list, because it needs server_'s address
  // and the digests of q4_body_ and q8_body_, and members are all built by then.
  NemotronDownloadTest() : server_(tls_) {
    ca_file_ = folder_.temp.write("ca.pem", tls_.certificate_pem).string();
    table_ =
        nemotron_download_table({server_.url("/acct"), testing::sha256_of(q4_body_), testing::sha256_of(q8_body_)});
    // nemotron_download_table fills in the sizes of the real models, so both are replaced by the
    // lengths of the small bodies; otherwise each transfer would fail its size check.
    table_.q4.exact_size = q4_body_.size();
    table_.q8.exact_size = q8_body_.size();
    // The state every failure must leave as it was: the other variant installed.
    folder_.temp.write(std::filesystem::relative(folder_.model_path(std::string(kQ8File)), folder_.temp.path()),
                       q8_body_);
  }

  // Must equal what nemotron_download_table appends to the "/acct" base, since the server's
  // replies are registered under this path.
  std::string q4_path() const {
    return "/acct/nemotron-3.5-asr-streaming-0.6b-gguf/resolve/main/" + std::string(kQ4File);
  }
  std::string q8_path() const {
    return "/acct/nemotron-3.5-asr-streaming-0.6b-gguf/resolve/main/" + std::string(kQ8File);
  }

  // Reads table_ and ca_file_ at the time of the call, so a test that alters the table does so
  // before calling make(). The default callback captures the fixture.
  std::unique_ptr<NemotronDownloads> make(std::function<void()> clear_cache = {}) {
    NemotronDownloadServices services;
    // The folders are a member of the fixture, so the pointer gets a deleter that does nothing; a
    // normal one would delete an object that was not allocated on its own.
    services.folders =
        std::shared_ptr<const core::FolderProvider>(&folder_.folders, [](const core::FolderProvider*) {});
    services.env = std::make_shared<support::Env>(support::Env::hermetic());
    services.table = table_;
    services.extra_ca_file = ca_file_;
    // A callback passed in replaces the counter, so cache_clears_ then stays at 0.
    services.clear_model_cache = clear_cache ? std::move(clear_cache) : [this] { ++cache_clears_; };
    return std::make_unique<NemotronDownloads>(std::move(services));
  }

  // The models folder: every entry's name and length.
  std::map<std::string, std::uintmax_t> models_folder() const {
    std::map<std::string, std::uintmax_t> out;
    // With the error code, a folder that can't be opened gives an empty map instead of an
    // exception.
    std::error_code error;
    for (const auto& e : std::filesystem::directory_iterator(folder_.app_data() / "models", error)) {
      // file_size follows a link and throws when it leads to a device, so a link is listed with
      // length 0.
      out[e.path().filename().string()] = e.is_symlink() ? 0 : std::filesystem::file_size(e.path());
    }
    return out;
  }

  // Checks name and total against the Q4 entry for each event, so it suits only tests that
  // download Q4. An undecodable payload panics, because no later comparison would mean anything.
  std::vector<Progress> progress() const {
    std::vector<Progress> out;
    for (const auto& p : events_->payloads(kNemotronDownloadEvent)) {
      auto decoded = support::json::decode<DownloadProgress>(p);
      if (!decoded) support::panic("bad progress payload");
      EXPECT_EQ(decoded->name, kQ4File);
      EXPECT_EQ(decoded->total, table_.q4.exact_size);
      out.push_back({decoded->received, decoded->status, decoded->error});
    }
    return out;
  }

  // The name the bytes are written under until the transfer is complete; tests plant a leftover or
  // a link here to see how it is handled.
  std::filesystem::path q4_part() const { return folder_.model_path(fmt::format("{}.part", kQ4File)); }

  SttFolder folder_;
  test_http::TlsIdentity tls_ = test_http::TlsIdentity::self_signed();
  // Members are built in the order they are declared, and server_ takes tls_, so it has to stay
  // below it.
  test_http::LoopbackServer server_;
  std::string ca_file_;
  // 5,000,000 bytes are 19 full buffers of 262,144 (4,980,736) plus 19,264 more, so a complete
  // transfer passes two progress marks and also ends on a partly filled buffer.
  std::string q4_body_ = testing::pseudo_random_bytes(5'000'000, 4);
  std::string q8_body_ = testing::pseudo_random_bytes(3000, 8);
  NemotronDownloadTable table_;
  std::shared_ptr<support::RecordingAppEvents> events_ = std::make_shared<support::RecordingAppEvents>();
  int cache_clears_ = 0;
  // Declared last and so destroyed first, before the events, table and server that its tasks refer
  // to.
  support::BlockingPool pool_;
};

// Seven buffers are 1,835,008 bytes, short of two million, so the first report comes at the
// eighth, 2,097,152. The second comes at the sixteenth, and the body ends before a third is due.
TEST_F(NemotronDownloadTest, ProgressEveryTwoMillionBytesThenDone) {
  server_.reply("GET", q4_path(), Reply::text(q4_body_).header("Content-Type", "application/octet-stream"));
  auto downloads = make();
  auto done = downloads->download_nemotron_model("q4", pool_, *events_);
  ASSERT_TRUE(done) << done.error();

  // Bytes reach the file a full 262,144-byte buffer at a time: reports at 8 and 16 buffers.
  EXPECT_EQ(progress(), (std::vector<Progress>{{0, "downloading", std::nullopt},
                                               {2'097'152, "downloading", std::nullopt},
                                               {4'194'304, "downloading", std::nullopt},
                                               {5'000'000, "done", std::nullopt}}));
  std::ifstream in(folder_.model_path(std::string(kQ4File)), std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of five million
  // bytes.
  EXPECT_TRUE(written == q4_body_);
  EXPECT_FALSE(std::filesystem::exists(q4_part()));
  EXPECT_EQ(cache_clears_, 1);
  EXPECT_TRUE(downloads->installed(NemotronVariant::Q4));

  // Installed now: the next request answers at once, with no request and no event.
  events_->clear();
  EXPECT_TRUE(downloads->download_nemotron_model("q4", pool_, *events_));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_TRUE(events_->payloads(kNemotronDownloadEvent).empty());
}

TEST_F(NemotronDownloadTest, EveryFailureLeavesTheFolderAsItWas) {
  std::string corrupted = q4_body_;
  // Flips one bit and keeps the length, so the size checks pass and only the digest can tell.
  corrupted[1'234'567] ^= 0x01;
  // Sent chunked, with no announced length, so the early end looks like a normal one and only the
  // byte count shows it. The count is 4,000,000, not the 3,932,160 of 15 full buffers: the partly
  // filled last buffer is counted too.
  const std::string short_body = q4_body_.substr(0, 4'000'000);
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    std::uint64_t received;
    bool started;  // a "downloading" event came before the error
  };
  // The first four cases fail on the status or the announced length, before any body byte counts,
  // so received is 0. The others fail after the body has been read, and received is what actually
  // arrived, even when it exceeds the expected size.
  const std::vector<Case> cases = {
      {"not found", Reply::empty(404), "Nemotron download failed: HTTP 404 Not Found", 0, false},
      {"server error", Reply::text("no", 503), "Nemotron download failed: HTTP 503 Service Unavailable", 0, false},
      {"unknown status", Reply::text("?", 599), "Nemotron download failed: HTTP 599 <unknown status code>", 0, false},
      {"one byte too long announced", Reply::text(q4_body_ + "x"),
       "Nemotron download has an unexpected size (5000001 bytes)", 0, false},
      {"body ends early", Reply::chunked({Step::send(short_body)}),
       "Nemotron download ended with the wrong size (4000000/5000000 bytes)", 4'000'000, true},
      {"body runs long without a length", Reply::chunked({Step::send(q4_body_), Step::send("extra")}),
       "Nemotron download ended with the wrong size (5000005/5000000 bytes)", 5'000'005, true},
      {"one corrupted byte", Reply::text(corrupted), "Nemotron download failed its integrity check. Please try again.",
       5'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    // A leftover of an earlier, killed attempt is removed by the failure too.
    folder_.place_model(fmt::format("{}.part", kQ4File), 77);
    std::map<std::string, std::uintmax_t> before = models_folder();
    // The leftover is taken out of the expected state, so the later comparison demands that the
    // part file is gone and that the Q8 file still has its length.
    before.erase(fmt::format("{}.part", kQ4File));
    server_.reply("GET", q4_path(), c.reply);
    // A new object for each case, so nothing a failed download leaves in memory reaches the next
    // one.
    auto downloads = make();

    auto done = downloads->download_nemotron_model("q4", pool_, *events_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(models_folder(), before);
    std::vector<Progress> seen = progress();
    // Stops here when no event came, because back() and front() on an empty vector are undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Progress{c.received, "error", c.error}));
    EXPECT_EQ(seen.front().status, c.started ? "downloading" : "error");
    // The counter is not reset between cases, so 0 here means that no failure so far has emptied
    // the model cache.
    EXPECT_EQ(cache_clears_, 0);
  }
}

TEST_F(NemotronDownloadTest, ConnectionDroppedMidBodyIsAReadFailure) {
  // Announces all 5,000,000 bytes but closes after 600,000, which is two full buffers (524,288)
  // and 75,712 bytes that never fill a third.
  server_.reply("GET", q4_path(), Reply::cut_short(q4_body_.substr(0, 600'000), q4_body_.size()));
  const auto before = models_folder();
  // The temporary from make() lives to the end of this statement, so it outlasts the call.
  auto done = make()->download_nemotron_model("q4", pool_, *events_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Nemotron download read failed: ")) << done.error();
  EXPECT_EQ(models_folder(), before);
  std::vector<Progress> seen = progress();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "error");
  // Only whole buffers reached the file before the drop.
  EXPECT_EQ(seen.back().received % kNemotronReadBuffer, 0u);
  EXPECT_LE(seen.back().received, 600'000u);
}

TEST_F(NemotronDownloadTest, FullDiskIsAWriteFailure) {
  // The part file's name leads to a device that is always full.
  std::filesystem::create_symlink("/dev/full", q4_part());
  server_.reply("GET", q4_path(), Reply::text(q4_body_));
  auto done = make()->download_nemotron_model("q4", pool_, *events_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Nemotron download write failed: No space left on device");
  // symlink_status looks at the link itself; a plain exists() would follow it to the device and
  // report true even after a correct clean-up.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(q4_part())));
  EXPECT_FALSE(std::filesystem::exists(folder_.model_path(std::string(kQ4File))));
  // Received stays 0 because bytes count only once they have been written.
  EXPECT_EQ(progress().back(), (Progress{0, "error", done.error()}));
}

TEST_F(NemotronDownloadTest, AddressAndDigestMustBeUsableBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string url;
    std::string sha256;
    std::string error;
  };
  // The second address is whatever the table function returns for empty settings, not a
  // hand-written one. The last digest has the right length and only hex digits, so its upper case
  // alone gets it refused.
  const Case cases[] = {
      {"plain http", "http://127.0.0.1:9/x.gguf", table_.q4.sha256,
       "Nemotron HTTP client failed: the download address must be https"},
      {"no address in the build", nemotron_download_table(NemotronDownloadSettings{"", "", ""}).q4.url,
       table_.q4.sha256, "Nemotron HTTP client failed: this build has no download address for the model"},
      {"no digest", table_.q4.url, "", "Nemotron HTTP client failed: no SHA-256 digest is configured for this model"},
      {"upper-case digest", table_.q4.url, std::string(64, 'A'),
       "Nemotron HTTP client failed: no SHA-256 digest is configured for this model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    table_.q4.url = c.url;
    table_.q4.sha256 = c.sha256;
    auto done = make()->download_nemotron_model("q4", pool_, *events_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // A refusal before any request is still announced, as a single error event with 0 bytes
    // received.
    EXPECT_EQ(progress(), (std::vector<Progress>{{0, "error", c.error}}));
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// Codes are matched exactly: "Q4" is refused although "q4" is valid, and so is a longer name
// containing it.
TEST_F(NemotronDownloadTest, UnknownCodeAndTheTablesAddress) {
  auto downloads = make();
  EXPECT_EQ(downloads->download_nemotron_model("Q4", pool_, *events_).error(),
            "Unknown Nemotron model. Choose Q4 or Q8.");
  EXPECT_EQ(downloads->download_nemotron_model("nemotron-q4", pool_, *events_).error(),
            "Unknown Nemotron model. Choose Q4 or Q8.");
  EXPECT_EQ(server_.request_count(), 0u);

  // This base ends in a slash and the fixture's "/acct" doesn't; both must give an address with
  // exactly one slash at the join.
  NemotronDownloadTable real = nemotron_download_table({"https://models.example/publisher/", "", ""});
  EXPECT_EQ(real.q8.url,
            "https://models.example/publisher/nemotron-3.5-asr-streaming-0.6b-gguf/resolve/main/"
            "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf");
  EXPECT_EQ(real.q4.exact_size, 495'831'520u);
  EXPECT_EQ(real.q8.exact_size, 751'094'240u);
}

TEST_F(NemotronDownloadTest, HostThatNeverAnswersTimesOutOnTheClock) {
  auto gate = server_.gate();
  server_.reply("GET", q4_path(), Reply::text(q4_body_).held_by(gate));
  auto clock = std::make_shared<support::ManualClock>();
  // Filled in by hand because make() sets no clock. No cache callback is given, as this download
  // never succeeds.
  NemotronDownloadServices services;
  services.folders = std::shared_ptr<const core::FolderProvider>(&folder_.folders, [](const core::FolderProvider*) {});
  services.clock = clock;
  services.env = std::make_shared<support::Env>(support::Env::hermetic());
  services.table = table_;
  services.extra_ca_file = ca_file_;
  NemotronDownloads downloads(std::move(services));
  const auto before = models_folder();

  auto running = pool_.spawn([&] { return downloads.download_nemotron_model("q4", pool_, *events_); });
  // The clock may move only once the request is at the server. Moved earlier, the timeout could
  // start from the new time and never run out.
  ASSERT_TRUE(gate->wait_arrivals(1, kRealBound));
  clock->advance(kNemotronHttpTimeout);
  auto ended = running.join();
  // Opened only after the join, so the held reply can't be what ended the download.
  gate->open();
  // Two results are nested: the outer one says whether the pool's task ran to its end, the inner
  // one is the download's own.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(ended->error().starts_with("Nemotron download request failed: ")) << ended->error();
  EXPECT_EQ(models_folder(), before);
  EXPECT_EQ(progress(), (std::vector<Progress>{{0, "error", ended->error()}}));
}

TEST_F(NemotronDownloadTest, SecondRequestWaitsAndSharesTheFirstTransfer) {
  auto gate = server_.gate();
  server_.reply("GET", q4_path(), Reply::text(q4_body_).held_by(gate));
  auto downloads = make();
  auto first = pool_.spawn([&] { return downloads->download_nemotron_model("q4", pool_, *events_); });
  ASSERT_TRUE(gate->wait_arrivals(1, kRealBound));
  auto second = pool_.spawn([&] { return downloads->download_nemotron_model("q4", pool_, *events_); });
  // The second request must be queued before the gate opens. Otherwise it could start after the
  // first had finished and be answered as already installed, without any sharing.
  ASSERT_TRUE(downloads->wait_until_waiting(1, kRealBound));
  gate->open();

  auto a = first.join();
  auto b = second.join();
  ASSERT_TRUE(a && *a) << (a ? a->error() : a.error().display());
  ASSERT_TRUE(b && *b) << (b ? b->error() : b.error().display());
  EXPECT_EQ(server_.request_count(), 1u);
  std::vector<Progress> seen = progress();
  // Both callers succeed, yet "done" is sent once, because the events belong to the transfer and
  // not to each request.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Progress& p) { return p.status == "done"; }), 1);
  EXPECT_EQ(seen.front(), (Progress{0, "downloading", std::nullopt}));
}

TEST_F(NemotronDownloadTest, RemovingTheVariantStopsItsDownloadFirst) {
  auto pause = server_.gate();
  // 300,000 bytes are one full buffer and 37,856 bytes over, so at most 262,144 can have reached
  // the file when the server pauses.
  server_.reply("GET", q4_path(),
                Reply::chunked({Step::send(q4_body_.substr(0, 300'000)), Step::pause(pause),
                                Step::send(q4_body_.substr(300'000))}));
  auto downloads = make();
  auto running = pool_.spawn([&] { return downloads->download_nemotron_model("q4", pool_, *events_); });
  ASSERT_TRUE(pause->wait_arrivals(1, kRealBound));
  const std::map<std::string, std::uintmax_t> expected{{std::string(kQ8File), q8_body_.size()}};

  // The last callback links removal to the running download. The transfer has to end before the
  // files are deleted, or it could still put the model in place afterwards.
  NemotronRemoval removal{&folder_.folders, [] {}, [&](NemotronVariant v) { downloads->stop_download(v); }};
  ASSERT_TRUE(remove_nemotron_model(removal, "q4"));
  // Joined while the server is still paused, so the download can have ended only through the stop,
  // not by reaching the end of the body.
  auto stopped = running.join();
  pause->open();
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error(), "Nemotron download was cancelled");
  EXPECT_EQ(models_folder(), expected);
  const Progress last = progress().back();
  EXPECT_EQ(last.status, "error");
  EXPECT_EQ(last.error, "Nemotron download was cancelled");
  // Whole buffers only, and nothing after the pause.
  EXPECT_EQ(last.received % kNemotronReadBuffer, 0u);
  EXPECT_LE(last.received, 300'000u);
}

TEST_F(NemotronDownloadTest, AbnormalEndLeavesTheRegistryUnavailable) {
  server_.reply("GET", q4_path(), Reply::text(q4_body_));
  // The cache is emptied as part of a successful download, so a panic there ends the task
  // abnormally although the transfer itself went well.
  auto downloads = make([] { support::panic("cache exploded"); });
  auto first = downloads->download_nemotron_model("q4", pool_, *events_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Nemotron download task failed: task panicked: cache exploded");
  // Removes the model the first request may have put in place, so the second can't succeed just
  // because Q4 is installed.
  std::filesystem::remove(folder_.model_path(std::string(kQ4File)));
  events_->clear();
  auto second = downloads->download_nemotron_model("q4", pool_, *events_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Nemotron download registry is unavailable");
  EXPECT_TRUE(events_->payloads(kNemotronDownloadEvent).empty());
  // Still the first request's count: once a task has panicked, later calls are refused before they
  // reach the network or send an event.
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace hesk::stt
