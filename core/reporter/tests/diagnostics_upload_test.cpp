/*
 * Drives the upload of queued diagnostics against loopback HTTP servers: lines go into the queue
 * file, a batch is posted to /v1/diagnostics, and the outcome decides whether those lines leave
 * the file. An upload is reached in two ways: flush_queue runs it on the test's own thread with a
 * given URL, while a wake-up makes the flusher run it with the URL kept by store_endpoint. The
 * flusher works on its own thread, so those tests wait for a request, a finished pass or a pause
 * before they check the queue. Upload deadlines follow the fixture's manual clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/paths/device_id.h"
#include "core/reporter/tests/reporter_fixture.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/refused_port.h"
#include "testing/http_server/silent_listener.h"

namespace hesk::core {
namespace {

namespace json = support::json;
using testing::kThreadBound;

class DiagnosticsUpload : public testing::ReporterFixture {
 protected:
  // Queues events straight into the file, so no wake-up is made.
  void queue_events(int count, int first = 0) {
    // A second queue object on the reporter's file: the test chooses the seq values, and the
    // reporter's own counter stays at 0.
    DiagnosticsQueue writer(queue_file());
    for (int i = first; i < first + count; ++i) {
      // A failed ASSERT_TRUE returns from this helper alone; the calling test goes on with a
      // shorter queue.
      ASSERT_TRUE(writer.append(R"({"event_type":"x","seq":)" + std::to_string(i) + "}"));
    }
  }
  // The "seq" of each event in a recorded upload body.
  static std::vector<std::uint64_t> uploaded_seqs(const test_http::RecordedRequest& request) {
    // A body that does not parse, or has no events array, gives an empty list, so the caller's
    // comparison fails instead of the helper crashing.
    std::vector<std::uint64_t> seqs;
    auto body = json::Value::parse(request.body);
    if (!body || !(*body)["events"].is_array()) return seqs;
    for (const json::Value& event : *(*body)["events"].get_array()) {
      // An event without a usable seq shows up as UINT64_MAX, which no test expects.
      seqs.push_back(event["seq"].as_u64().value_or(UINT64_MAX));
    }
    return seqs;
  }
  // Half-open: range(50, 100) gives the 50 numbers from 50 to 99.
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
    return out;
  }
  // For events that got into the file without report(), which would have started the flusher
  // itself. Needs make_reporter() first.
  void wake() {
    reporter->start_flusher();
    reporter->notify_flusher();
  }

  // TearDown resets the reporter before the members are destroyed, so the server outlives the
  // reporter that posts to it.
  test_http::LoopbackServer server;
};

TEST_F(DiagnosticsUpload, AnswerDecidesWhetherTheBatchLeavesTheQueue) {
  struct Case {
    const char* name;
    int status;
    bool accepted;
  };
  const Case cases[] = {{"204 accepted", 204, true},
                        {"200 accepted", 200, true},
                        {"404 failure", 404, false},
                        {"500 failure", 500, false}};
  for (const Case& c : cases) {
    // A failed case leaves its three lines behind; without this the 500 case would first read
    // those of the 404 case.
    std::filesystem::remove(queue_file());
    test_http::LoopbackServer answer;
    answer.reply("POST", "/v1/diagnostics", test_http::Reply::empty(c.status));
    DiagnosticsReporter& r = make_reporter();
    // The URL ends in a slash, which store_endpoint strips, so the request path checked below has
    // no doubled slash.
    r.store_endpoint(answer.url("/"));
    // Two events already queued, then one report: its single wake-up makes a single pass.
    queue_events(2, 100);
    r.report("backend.unreachable", DiagnosticSeverity::Error, json::Value("one"));
    ASSERT_TRUE(answer.wait_for_requests(1)) << c.name;
    // The request arrives before its answer is handled, so the pass must end before the activity
    // and the file are checked.
    ASSERT_TRUE(wait_passes(1)) << c.name;
    // The order is that of the file, not of seq: two queued lines, then the first event of a new
    // reporter, which has seq 0.
    EXPECT_EQ(uploaded_seqs(answer.requests().front()), (std::vector<std::uint64_t>{100, 101, 0})) << c.name;

    auto request = answer.requests().front();
    EXPECT_EQ(request.path, "/v1/diagnostics") << c.name;
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json") << c.name;
    EXPECT_FALSE(request.header("Authorization")) << c.name;
    auto body = json::Value::parse(request.body);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ((*body)["device_id"].as_string(), load_device_id(*folders)) << c.name;
    // Parsing would hide the order of the members; a find result of 0 means the raw body begins
    // with device_id.
    EXPECT_EQ(request.body.find(R"({"device_id":)"), 0u) << c.name;

    FlusherActivity expected = c.accepted ? FlusherActivity::Waiting : FlusherActivity::PausedAfterFailure;
    EXPECT_EQ(r.flusher().status().activity, expected) << c.name;
    EXPECT_EQ(queue_lines().size(), c.accepted ? 0u : 3u) << c.name;
    EXPECT_EQ(answer.request_count(), 1u) << c.name;
  }
}

TEST_F(DiagnosticsUpload, EventsAreSentAsQueuedInCompactSortedForm) {
  server.reply("POST", "/v1/diagnostics", test_http::Reply::empty(204));
  make_reporter().store_endpoint(server.url());
  // Spaces and "z" before "a" show that an event is parsed and written anew, not copied as text.
  temp.write("data/Glossmere/diagnostics/queue.ndjson", "{ \"z\": 1, \"a\": [ 2 ] }\n");
  wake();
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests().front().body,
            R"({"device_id":")" + load_device_id(*folders) + R"(","events":[{"a":[2],"z":1}]})");
}

TEST_F(DiagnosticsUpload, RefusedConnectionRemovesNothing) {
  test_http::RefusedPort refused;
  DiagnosticsReporter& r = make_reporter();
  r.store_endpoint(refused.url());
  queue_events(3);
  // A failed upload is an error, unlike an empty queue, which succeeds with the value false.
  EXPECT_FALSE(r.flush_queue(refused.url()));
  EXPECT_EQ(queue_lines().size(), 3u);
}

TEST_F(DiagnosticsUpload, ServerThatNeverAnswersTimesOutOnTheClock) {
  test_http::SilentListener silent;
  DiagnosticsReporter& r = make_reporter();
  r.store_endpoint(silent.url());
  queue_events(2);
  wake();
  ASSERT_TRUE(silent.wait_received("POST /v1/diagnostics"));
  // The request's deadline is the only timer while it is in flight.
  ASSERT_TRUE(clock->wait_for_waiters(1, kThreadBound));
  // One second short of the limit the upload must still be running; the next second reaches
  // kUploadTimeout exactly. The deadline has to be registered before this, since one set after the
  // advance would lie later than the clock gets.
  clock->advance(kUploadTimeout - std::chrono::seconds(1));
  EXPECT_EQ(r.flusher().status().activity, FlusherActivity::Working);
  clock->advance(std::chrono::seconds(1));
  // The clock jumps at once, but the flusher thread reacts in its own time, so the pause is waited
  // for.
  ASSERT_TRUE(r.flusher().wait_for(
      [](const FlusherStatus& s) { return s.activity == FlusherActivity::PausedAfterFailure; }, kThreadBound));
  EXPECT_EQ(queue_lines().size(), 2u);
}

TEST_F(DiagnosticsUpload, BacklogDrainsOneBatchOfFiftyPerWakeUp) {
  server.reply("POST", "/v1/diagnostics", test_http::Reply::empty(204));
  make_reporter().store_endpoint(server.url());
  queue_events(120);
  wake();
  ASSERT_TRUE(wait_passes(1));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(uploaded_seqs(server.requests()[0]), range(0, 50));
  EXPECT_EQ(queue_lines().size(), 70u);

  // The first pass leaves the other 70 lines alone until a new notification. Passes are counted
  // from the start, so the second is awaited as 2.
  reporter->notify_flusher();
  ASSERT_TRUE(wait_passes(2));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(uploaded_seqs(server.requests()[1]), range(50, 100));
  EXPECT_EQ(queue_lines().size(), 20u);
}

TEST_F(DiagnosticsUpload, BlankLinesBeforeTheBatchGoWithIt) {
  server.reply("POST", "/v1/diagnostics", test_http::Reply::empty(204));
  DiagnosticsReporter& r = make_reporter();
  temp.write("data/Glossmere/diagnostics/queue.ndjson", "\n\n");
  queue_events(51);
  auto sent = r.flush_queue(server.url());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(uploaded_seqs(server.requests()[0]), range(0, 50));
  // 51 events less a batch of 50 leave seq 50. The helper would list blank lines too, so the two
  // leading ones must be gone.
  EXPECT_EQ(queue_lines(), (std::vector<std::string>{R"({"event_type":"x","seq":50})"}));
}

TEST_F(DiagnosticsUpload, UnparsableBatchIsDroppedSoLaterEventsStillGo) {
  server.reply("POST", "/v1/diagnostics", test_http::Reply::empty(204));
  DiagnosticsReporter& r = make_reporter();
  std::string garbage;
  // 60 bad lines fill more than one batch of 50. A single call drops the first batch, then takes
  // the last 10 bad lines with the 3 events and sends just the events.
  for (int i = 0; i < 60; ++i) garbage += "not json " + std::to_string(i) + "\n";
  temp.write("data/Glossmere/diagnostics/queue.ndjson", garbage);
  queue_events(3);
  auto sent = r.flush_queue(server.url());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(uploaded_seqs(server.requests()[0]), range(0, 3));
  EXPECT_TRUE(queue_lines().empty());
}

TEST_F(DiagnosticsUpload, MissingOrEmptyQueueSendsNothing) {
  DiagnosticsReporter& r = make_reporter();
  auto missing = r.flush_queue(server.url());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  temp.write("data/Glossmere/diagnostics/queue.ndjson", "\n \n");
  auto blank = r.flush_queue(server.url());
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DiagnosticsUpload, EventsReportedDuringAnUploadStayAndGoInTheNextPass) {
  // The handler holds its answer at the gate, which keeps the first upload in flight while more
  // events are reported.
  auto gate = server.gate();
  server.on("POST", "/v1/diagnostics", [gate](const test_http::RecordedRequest&) {
    gate->pass();
    return test_http::Reply::empty(204);
  });
  DiagnosticsReporter& r = make_reporter();
  r.store_endpoint(server.url());
  r.report("first", DiagnosticSeverity::Info, json::Value());
  ASSERT_TRUE(gate->wait_arrivals(1));
  // The first batch is already at the server, so this event and the next cannot be part of it.
  r.report("second", DiagnosticSeverity::Info, json::Value());
  r.report("third", DiagnosticSeverity::Info, json::Value());
  gate->open();
  // Nothing wakes the flusher after the gate opens; the wake-ups from the two reports made during
  // the upload must be enough for a second pass.
  ASSERT_TRUE(server.wait_for_requests(2));
  ASSERT_TRUE(wait_passes(2));
  EXPECT_EQ(uploaded_seqs(server.requests()[0]), range(0, 1));
  EXPECT_EQ(uploaded_seqs(server.requests()[1]), range(1, 3));
  EXPECT_TRUE(queue_lines().empty());
}

TEST_F(DiagnosticsUpload, WithoutAnEndpointEventsAccumulateAndNothingIsSent) {
  DiagnosticsReporter& r = make_reporter();
  for (int i = 0; i < 5; ++i) r.report("x", DiagnosticSeverity::Info, json::Value(i));
  // Each report wakes the flusher, but with no endpoint stored it parks and leaves the file as it
  // is.
  ASSERT_TRUE(r.flusher().wait_for(
      [](const FlusherStatus& s) { return s.activity == FlusherActivity::PausedNoEndpoint; }, kThreadBound));
  EXPECT_EQ(queue_lines().size(), 5u);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace hesk::core
