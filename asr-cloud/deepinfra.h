#pragma once
// The cloud transcription client: one multipart upload of a dictation WAV to the speech
// service, whose answer is the transcript. The client (the HTTP client and the key) is made
// once per process and shared by every request; requests hold no lock.
//
//   auto client = asr_cloud::deepinfra_client(services);      // or the set-up sentence
//   auto reply = asr_cloud::transcribe_deepinfra(**client, wav);  // or a SpeechServiceError
//
// Nothing here logs or retries: every failure ends as one SpeechServiceError, whose sentence
// the caller passes on.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asr-cloud/speech_service_error.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/runtime/join_handle.h"
#include "support/runtime/worker_pool.h"
#include "support/time/clock.h"

namespace asr_cloud {

inline constexpr std::string_view kDeepInfraServiceName = "DeepInfra";
inline constexpr std::string_view kDeepInfraKeyVariable = "DEEPINFRA_API_KEY";
inline constexpr std::string_view kDeepInfraModel = "openai/whisper-large-v3-turbo";
inline constexpr std::string_view kDeepInfraInferencePath = "/v1/inference/openai/whisper-large-v3-turbo";
// The service's own address; a deployment may point the client elsewhere (DeepInfraSettings).
inline constexpr std::string_view kDefaultDeepInfraEndpoint = "https://api.deepinfra.com";
// Recordings are transcribed as Hindi: the model then writes Hinglish speech the way our users
// dictate it, whatever language the rest of the program is set to.
inline constexpr std::string_view kDeepInfraLanguage = "hi";
inline constexpr std::string_view kDeepInfraTask = "transcribe";
inline constexpr std::string_view kUploadFileName = "dictation.wav";
inline constexpr std::string_view kUploadContentType = "audio/wav";

// One whole request, from the first byte sent to the last byte of the answer.
inline constexpr std::chrono::seconds kDeepInfraRequestTimeout{30};
// Establishing the connection, TLS included; its expiry counts as the request timing out.
inline constexpr std::chrono::seconds kDeepInfraConnectTimeout{10};

// The installation settings of the service's address and of an extra CA file (environment or the
// install's .env). They are read only at start-up and never from the pages' settings, so that no
// page can send the key to another server.
inline constexpr std::string_view kDeepInfraBaseUrlVariable = "TOLVANE_DEEPINFRA_BASE_URL";
inline constexpr std::string_view kDeepInfraCaFileVariable = "TOLVANE_DEEPINFRA_CA_FILE";

// Where the service is. The key travels in a header, so the address must be https, or plain
// http on this machine (loopback), where nothing crosses a network.
struct DeepInfraSettings {
  // Scheme, host and optional port, e.g. "https://api.deepinfra.com"; the path is fixed.
  std::string endpoint = std::string(kDefaultDeepInfraEndpoint);
  // A PEM file of certificates to trust besides the system's (for example a company proxy's).
  std::optional<std::string> extra_ca_file;
};

// The settings from the installation: kDeepInfraBaseUrlVariable trimmed, without trailing "/"
// (unset or blank: the service's own address), and kDeepInfraCaFileVariable trimmed (unset or
// blank: none). Fails with the address's refusal (speech_service_address_check) and then changes
// nothing: the caller keeps no address the key must not go to.
support::Result<DeepInfraSettings> deepinfra_settings(const support::Env& env);

// Success for "https://host[...]" and for "http://" on this machine ("localhost", 127.0.0.0/8,
// "[::1]"). Otherwise "the speech service address must use https:// (plain http:// only on this
// machine), not {url}", the address without user name or password.
support::Result<> speech_service_address_check(std::string_view endpoint);

// The sentence of a take whose client was refused its address: which address and why, e.g.
// "The speech service address "http://10.1.2.3:8080" was refused: plain http:// is allowed only on
// this machine, …".
inline constexpr std::string_view kRefusedAddressLead = "The speech service address";
std::string refused_address_text(std::string_view endpoint);

struct CloudSpeechServices {
  std::shared_ptr<support::Clock> clock = nullptr;    // null: the real clock
  std::shared_ptr<const support::Env> env = nullptr;  // null: the process environment
  DeepInfraSettings settings;
};

// The body of a successful answer; other keys are ignored.
struct DeepInfraResponse {
  std::string text;
  std::optional<std::string> language;
  std::optional<float> input_length_ms;

  bool operator==(const DeepInfraResponse&) const = default;
  static support::json::RecordDescriptor<DeepInfraResponse> describe();
};

class DeepInfraClient {
 public:
  DeepInfraClient(support::http::HttpClient http, std::string key, std::string inference_url,
                  std::optional<std::string> extra_ca_file);

  const support::http::HttpClient& http() const { return http_; }
  const std::string& inference_url() const { return inference_url_; }
  // Only for masking it in what the service answers.
  const std::string& key() const { return key_; }

  // The request for one upload, with the bearer key.
  support::http::Request upload_request(std::string wav) const;

 private:
  support::http::HttpClient http_;
  std::string key_;
  std::string inference_url_;
  std::optional<std::string> extra_ca_file_;
};

using ClientResult = support::Result<std::shared_ptr<const DeepInfraClient>>;
using TranscribeResult = std::expected<DeepInfraResponse, SpeechServiceError>;

// The key: DEEPINFRA_API_KEY trimmed of surrounding white space; none when unset, not valid
// Unicode or blank. There is no key built into the program.
std::optional<std::string> cloud_speech_key(const support::Env& env);

// Builds a client: fails with the KeyMissing sentence without a key, and with
// refused_address_text when the address fails speech_service_address_check.
ClientResult make_deepinfra_client(const CloudSpeechServices& services);

// Holds the one client of a process. The first client stored wins; a failed attempt stores
// nothing, so a later call (after the key was set) tries again.
class DeepInfraClientCell {
 public:
  ClientResult get_or_create(const CloudSpeechServices& services);
  std::shared_ptr<const DeepInfraClient> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DeepInfraClient> client_;
};

// The process's cell (never destroyed, so no request outlives it).
DeepInfraClientCell& process_deepinfra_client_cell();

// The process-wide client, made on the first successful call.
ClientResult deepinfra_client(const CloudSpeechServices& services);

// Sends `wav` and waits for the transcript (the text exactly as the service wrote it).
// Cancelling `cancel` ends the request as an unreadable response.
TranscribeResult transcribe_deepinfra(const DeepInfraClient& client, std::string_view wav,
                                      const support::CancellationToken& cancel = {});

// The same as a task on `pool`; the handle's cancel() cancels the request.
support::JoinHandle<TranscribeResult> transcribe_deepinfra_async(std::shared_ptr<const DeepInfraClient> client,
                                                                 std::string wav, support::WorkerPool& pool);

// The answer to an upload read as transcribe_deepinfra reads it: the error of its status and
// body outside 2xx, else the transcription the body holds, with `key` masked in what the service
// says.
TranscribeResult read_deepinfra_answer(int status, std::string_view body, std::string_view key);

// How a failure of the HTTP client reads to the user.
SpeechServiceError speech_service_error_from_http(const support::http::HttpError& error);

// The error for an answer outside 2xx, from its status and body; `key` (the one the request
// carried) and anything key-shaped in the message is masked.
SpeechServiceError speech_service_error_from_status(int status, std::string_view body, std::string_view key);

}  // namespace asr_cloud
