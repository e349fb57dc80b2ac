/*
 * Serves one https POST route that checks the key, then the form, and answers with whatever reply
 * the test last set. The test thread changes the answer and the gate while server threads run
 * serve, so these, the accepted count and the refusals share one mutex. All fakes in a process
 * present the same certificate, and each writes its own copy to a temporary file for clients to
 * trust.
 */
#include "testing/fake_cloud_asr/fake_cloud_asr.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/base/panic.h"
#include "support/json/value.h"
#include "testing/http_server/tls_identity.h"

namespace test_cloud_asr {

namespace {

namespace json = support::json;

const test_http::TlsIdentity& identity() {
  // One identity per test process: making a key pair is slow, and nothing depends on it being
  // fresh for each fake.
  static const auto* made = new test_http::TlsIdentity(test_http::TlsIdentity::self_signed());
  // The object is never deleted, so the reference stays valid until the process ends.
  return *made;
}

std::string write_ca_file(const std::string& pem) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-cloud-asr-XXXXXX").string();
  // mkstemp both picks an unused name and creates the file, so two fakes never share one. The
  // descriptor is not needed after that, as the stream below reopens the file by name.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) support::panic("fake cloud ASR: cannot create the certificate file");
  ::close(fd);
  std::ofstream(pattern, std::ios::binary | std::ios::trunc) << pem;
  return pattern;
}

test_http::Reply detail_reply(int status, std::string detail) {
  json::Value body;
  body["detail"] = std::move(detail);
  return test_http::Reply::json(body.dump(), status);
}

// What is wrong with the upload form, or none.
std::optional<std::string> form_problem(const test_http::RecordedRequest& request) {
  // Checks run in a fixed order and stop at the first problem, so a form with a wrong file name
  // and a wrong language reports only the file name.
  const test_http::RecordedPart* audio = request.part("audio");
  if (audio == nullptr) return "missing part audio";
  if (audio->file_name != "dictation.wav") return "audio file name is " + audio->file_name;
  if (audio->content_type != "audio/wav") return "audio content type is " + audio->content_type;
  // Bytes 0-3 must be RIFF and 8-11 WAVE; the size in between is not looked at. The length test
  // comes first because compare throws when its start lies past the end.
  if (audio->content.size() < 12 || audio->content.compare(0, 4, "RIFF") != 0 ||
      audio->content.compare(8, 4, "WAVE") != 0) {
    return "audio is not a WAV file";
  }
  const test_http::RecordedPart* language = request.part("language");
  if (language == nullptr || language->content != "hi") return "language must be hi";
  const test_http::RecordedPart* task = request.part("task");
  if (task == nullptr || task->content != "transcribe") return "task must be transcribe";
  return std::nullopt;
}

test_http::Reply transcript_reply(std::string text, std::optional<std::string> language,
                                  std::optional<float> input_length_ms) {
  json::Value body;
  body["text"] = std::move(text);
  // Both optional keys are always in the body; without a value they hold a default json::Value.
  body["language"] = language ? json::Value(*language) : json::Value();
  body["input_length_ms"] = input_length_ms ? json::Value(*input_length_ms) : json::Value();
  return test_http::Reply::json(body.dump());
}

}  // namespace

FakeCloudAsr::FakeCloudAsr(std::string accepted_key)
    : accepted_key_(std::move(accepted_key)),
      ca_file_(write_ca_file(identity().certificate_pem)),
      server_(identity()),
      answer_(transcript_reply("fake transcript", std::nullopt, std::nullopt)) {
  // Registered last, when the members that serve uses have all been built.
  server_.on("POST", std::string(kInferencePath),
             [this](const test_http::RecordedRequest& request) { return serve(request); });
}

FakeCloudAsr::~FakeCloudAsr() {
  // answer_, hang_ and the mutex are declared after server_ and so are destroyed before it.
  // Stopping here keeps requests from reaching them once they are gone.
  server_.stop();
  std::error_code ignored;
  std::filesystem::remove(ca_file_, ignored);
}

std::string FakeCloudAsr::endpoint() const { return server_.url(); }

void FakeCloudAsr::answer_transcript(std::string text, std::optional<std::string> language,
                                     std::optional<float> input_length_ms) {
  answer(transcript_reply(std::move(text), std::move(language), input_length_ms));
}

void FakeCloudAsr::answer(test_http::Reply reply) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(reply);
}

std::shared_ptr<test_http::Gate> FakeCloudAsr::hang() {
  auto gate = server_.gate();
  std::lock_guard lock(mutex_);
  // Affects requests accepted from now on; one already waiting holds its own pointer to the
  // earlier gate.
  hang_ = gate;
  return gate;
}

std::size_t FakeCloudAsr::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::vector<std::string> FakeCloudAsr::refusals() const {
  std::lock_guard lock(mutex_);
  return refusals_;
}

test_http::Reply FakeCloudAsr::serve(const test_http::RecordedRequest& request) {
  std::shared_ptr<test_http::Gate> hang;
  {
    std::lock_guard lock(mutex_);
    // A missing header compares unequal too. The key is checked before the form, so a request with
    // both wrong gets 401 and is recorded only as "key".
    if (request.header("Authorization") != "Bearer " + accepted_key_) {
      refusals_.push_back("key");
      return detail_reply(401, "Invalid API key");
    }
    if (auto problem = form_problem(request)) {
      refusals_.push_back(*problem);
      return detail_reply(422, *problem);
    }
    // Counted before the wait, so a test can see that a request has arrived while it still hangs.
    ++accepted_;
    hang = hang_;
  }
  // The lock is released during the wait; otherwise answer() and accepted() would block until the
  // gate opens. It is taken again below to read the answer as it stands then.
  if (hang) hang->pass();
  std::lock_guard lock(mutex_);
  return answer_;
}

}  // namespace test_cloud_asr
