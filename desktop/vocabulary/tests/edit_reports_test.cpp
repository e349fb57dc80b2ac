#include "desktop/vocabulary/edit_reports.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/shell/testing/app_fixture.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::vocabulary {
namespace {

std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

TEST(EditSize, ClassesByByteAndWordDifference) {
  struct Case {
    const char* name;
    std::string polished;
    std::string kept;
    EditSize expected;
  };
  const Case cases[] = {
      {"equal after trimming", "Meet at 5pm", "  Meet at 5pm  ", {"none", false, 0, 0}},
      {"kept empty", "Send the report", "", {"deleted", true, 15, 3}},
      {"polished empty", "", "Hello there", {"full_replace", true, 11, 2}},
      {"same-length word swap", "the quick fox", "the quick dog", {"minor", true, 0, 0}},
      {"12 bytes more is still minor", "call me", "call me 12345678901", {"minor", true, 12, 1}},
      {"13 bytes more in one word", "call me", "call me 123456789012", {"small_phrase", true, 13, 1}},
      {"three words more", "call me", "call me tomorrow morning please", {"small_phrase", true, 24, 3}},
      {"eight words more", words(2), words(10), {"medium", true, 24, 8}},
      {"half the words changed", words(10), words(20), {"heavy", true, 40, 10}},
      {"a share of exactly 0.6", words(6), words(15), {"heavy", true, 32, 9}},
      {"a share of 0.75", words(3), words(12), {"full_replace", true, 29, 9}},
      {"words split on any white space", "a\tb\nc", "a", {"small_phrase", true, 4, 2}},
      {"multi-byte letters count their bytes", "caf\xC3\xA9", "cafe", {"minor", true, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_edit_size(c.polished, c.kept), c.expected) << c.name;
}

class EditReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { server.reply("PATCH", "/v1/telemetry/runs/run-5", test_http::Reply::empty(204)); }
  // Sends, lets the background tasks finish, and gives the bodies the backend received.
  std::vector<std::string> bodies_after(const std::function<void()>& send) {
    send();
    fx.app.executor().shutdown();
    std::vector<std::string> out;
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.method, "PATCH");
      EXPECT_EQ(request.path, "/v1/telemetry/runs/run-5");
      out.push_back(request.body);
    }
    return out;
  }
  backend_client::BackendEndpoint endpoint() const { return {server.url(), "secret"}; }

  test_http::LoopbackServer server;
  shell::testing::AppFixture fx;
};

TEST_F(EditReportsTest, BucketPatchCarriesTheClassAndTheCallersFlags) {
  auto bodies = bodies_after([&] {
    classify_edit_bucket(fx.app, endpoint(), "run-5", "meet at noon", "meet at 1pm", EditFlags{false, false, false});
  });
  EXPECT_EQ(bodies,
            std::vector<std::string>{
                R"({"edit_detected":true,"edit_bucket":"minor","edit_distance_chars":1,)"
                R"("edit_distance_words":0,"accepted_as_is":false,"deleted_entire_output":false,"finalize":false})"});
}

TEST_F(EditReportsTest, ExcludedPatchNamesTheReasonAndLeavesTheRestOut) {
  auto bodies = bodies_after([&] { report_edit_excluded(fx.app, endpoint(), "run-5", "prefix_mismatch"); });
  EXPECT_EQ(bodies, std::vector<std::string>{
                        R"({"edit_detected":false,"edit_bucket":"excluded:prefix_mismatch","finalize":true})"});
}

TEST_F(EditReportsTest, UnchangedPatchIsAcceptedAsIs) {
  auto bodies = bodies_after([&] { report_edit_unchanged(fx.app, endpoint(), "run-5"); });
  EXPECT_EQ(bodies, std::vector<std::string>{
                        R"({"edit_detected":false,"edit_bucket":"none","accepted_as_is":true,"finalize":true})"});
}

}  // namespace
}  // namespace hesk::vocabulary
