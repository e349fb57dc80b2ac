// The cloud client's tests trust this fake to refuse a wrong key or form, so those checks are
// pinned here with hand-made requests.
#include <gtest/gtest.h>

#include "support/http/client.h"
#include "support/time/manual_clock.h"
#include "testing/fake_cloud_asr/fake_cloud_asr.h"

namespace test_cloud_asr {
namespace {

namespace http = support::http;

// The length 16 is given because the text contains zero bytes, at which a plain C string would
// end. With the padding the file has 48 bytes, and RIFF and WAVE sit at offsets 0 and 8, where the
// fake looks for them.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(32, '\0');

// The defaults form a request the fake accepts. The cases below reach parts by position: audio
// first, language second, task last.
struct Upload {
  std::string authorization = "Bearer k1";
  std::vector<http::MultipartPart> parts = {http::MultipartPart::file("audio", kWav, "dictation.wav", "audio/wav"),
                                            http::MultipartPart::text("language", "hi"),
                                            http::MultipartPart::text("task", "transcribe")};
};

TEST(FakeCloudAsr, ChecksTheKeyAndTheForm) {
  struct Case {
    const char* name;
    Upload upload;
    int status;
    std::string refusal;  // empty: accepted
  };
  // Starts from the accepted upload and applies one change, so a refusal can only come from that
  // change.
  auto changed = [](auto change) {
    Upload u;
    change(u);
    return u;
  };
  const Case cases[] = {
      {"the expected upload", Upload{}, 200, ""},
      {"another key", changed([](Upload& u) { u.authorization = "Bearer k2"; }), 401, "key"},
      {"no bearer prefix", changed([](Upload& u) { u.authorization = "k1"; }), 401, "key"},
      {"no audio", changed([](Upload& u) { u.parts.erase(u.parts.begin()); }), 422, "missing part audio"},
      {"other file name",
       changed([](Upload& u) { u.parts[0] = http::MultipartPart::file("audio", kWav, "a.wav", "audio/wav"); }), 422,
       "audio file name is a.wav"},
      {"not a WAV", changed([](Upload& u) {
         // File name and type stay right so that the earlier checks pass; "hello" has 5 bytes,
         // fewer than the 12 a header needs.
         u.parts[0] = http::MultipartPart::file("audio", "hello", "dictation.wav", "audio/wav");
       }),
       422, "audio is not a WAV file"},
      {"other language", changed([](Upload& u) { u.parts[1] = http::MultipartPart::text("language", "en"); }), 422,
       "language must be hi"},
      {"no task", changed([](Upload& u) { u.parts.pop_back(); }), 422, "task must be transcribe"},
  };
  // One service takes all the cases, so its refusals pile up in the order of the table.
  FakeCloudAsr service("k1");
  http::HttpClient client(
      {std::make_shared<support::ManualClock>(), std::make_shared<const support::Env>(support::Env::hermetic())});
  std::vector<std::string> expected_refusals;
  for (const Case& c : cases) {
    // The certificate is self-signed, so the client needs the fake's own file as extra trust to
    // complete the TLS handshake.
    auto reply = client.send(http::Request::post(service.endpoint() + std::string(kInferencePath))
                                 .header("Authorization", c.upload.authorization)
                                 .multipart(c.upload.parts)
                                 .extra_ca_file(service.ca_file()));
    // A 401 or 422 is still a reply; this stops the test only when none came, before the lines
    // below dereference it.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    if (!c.refusal.empty()) expected_refusals.push_back(c.refusal);
  }
  // Seven of the eight cases are refused: two for the key, five for the form. Comparing whole
  // lists also catches a refusal recorded twice or out of order.
  EXPECT_EQ(service.refusals(), expected_refusals);
  EXPECT_EQ(service.accepted(), 1u);
}

}  // namespace
}  // namespace test_cloud_asr
