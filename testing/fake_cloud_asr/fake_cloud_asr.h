#pragma once
// A stand-in for the cloud transcription service, for tests: an https server on 127.0.0.1
// (port chosen by the system, certificate made fresh) that serves the inference route.
//
// Each request is checked the way the service checks it. A wrong or missing bearer key gets 401
// with a JSON "detail"; a form that is not the expected upload (an "audio" file part named
// "dictation.wav" of type "audio/wav" holding a RIFF/WAVE file, "language" "hi", "task"
// "transcribe") gets 422 with a "detail" saying what is wrong. A request that passes gets the
// answer the test set: a transcript, any status and body, or nothing until the test opens the
// hang gate.
//
//   test_cloud_asr::FakeCloudAsr service("secret-key");
//   service.answer_transcript("namaste", "hi", 1200.0f);
//   CloudSpeechServices services{clock, env, service.settings()};

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/http_server/gate.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/recorded_request.h"
#include "testing/http_server/reply.h"

namespace test_cloud_asr {

inline constexpr std::string_view kInferencePath = "/v1/inference/openai/whisper-large-v3-turbo";

class FakeCloudAsr {
 public:
  explicit FakeCloudAsr(std::string accepted_key);
  ~FakeCloudAsr();
  FakeCloudAsr(const FakeCloudAsr&) = delete;
  FakeCloudAsr& operator=(const FakeCloudAsr&) = delete;

  // "https://127.0.0.1:<port>", without the path.
  std::string endpoint() const;
  // A PEM file holding the server's certificate, for the client's extra trust.
  const std::string& ca_file() const { return ca_file_; }

  // What an accepted request gets from now on. The default is the transcript "fake transcript".
  void answer_transcript(std::string text, std::optional<std::string> language = std::nullopt,
                         std::optional<float> input_length_ms = std::nullopt);
  void answer(test_http::Reply reply);
  // Accepted requests wait at the returned gate, then get the answer set at that time. Stopping
  // the fake opens it too.
  std::shared_ptr<test_http::Gate> hang();

  // Every request that reached the route, accepted or not.
  std::vector<test_http::RecordedRequest> requests() const { return server_.requests(); }
  std::size_t accepted() const;
  // Why each refused request was refused ("key", or the form problem), in order.
  std::vector<std::string> refusals() const;

  void stop() { server_.stop(); }

 private:
  test_http::Reply serve(const test_http::RecordedRequest& request);

  std::string accepted_key_;
  std::string ca_file_;
  test_http::LoopbackServer server_;

  mutable std::mutex mutex_;
  test_http::Reply answer_;
  std::shared_ptr<test_http::Gate> hang_;
  std::size_t accepted_ = 0;
  std::vector<std::string> refusals_;
};

}  // namespace test_cloud_asr
