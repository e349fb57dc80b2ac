#include "asr-cloud/deepinfra.h"

#include <fmt/format.h>

#include <array>

#include "core/reporter/upstream_redaction.h"
#include "support/base/request_error.h"
#include "support/base/text.h"
#include "support/http/url.h"
#include "support/json/value.h"

namespace asr_cloud {

namespace json = support::json;
namespace http = support::http;

namespace {

std::string inference_url_of(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint) + std::string(kDeepInfraInferencePath);
}

// The message of an error answer: the service's "error", "detail" or "message" member when it
// sent a JSON object with one, else the whole JSON text, else the body as plain text.
std::string raw_error_message_of(std::string_view body) {
  auto document = json::Value::parse(body, json::Duplicates::keep_last);
  if (!document) return std::string(support::trim(support::from_utf8_lossy(body)));
  if (document->is_object()) {
    for (std::string_view key : {"error", "detail", "message"}) {
      const json::Value* member = document->find(key);
      if (member == nullptr) continue;
      if (const std::string* text = member->get_string()) return *text;
      return member->dump();
    }
  }
  return document->dump();
}

// A service may quote the key it was sent ("Incorrect API key provided: ..."); what it says goes
// to the user and the log, so it is masked first.
std::string masked(std::string_view text, std::string_view key) {
  const std::array<std::string_view, 1> secrets = {key};
  return hesk::core::redact_upstream_text(text, secrets);
}

std::optional<std::string> non_blank(const support::Env& env, std::string_view name) {
  std::optional<std::string> value = env.get(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = support::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

support::Result<> speech_service_address_check(std::string_view endpoint) {
  if (http::secure_or_this_machine(endpoint)) return {};
  return std::unexpected(
      fmt::format("the speech service address must use https:// (plain http:// only on this machine), not {}",
                  support::debug_quote(http::redact_url(endpoint))));
}

std::string refused_address_text(std::string_view endpoint) {
  const std::string shown = support::debug_quote(http::redact_url(endpoint));
  if (support::to_ascii_lower(endpoint).starts_with("http://")) {
    return fmt::format(
        "{} {} was refused: plain http:// is allowed only on this machine, and the key would cross "
        "the network unencrypted — use https:// ({}).",
        kRefusedAddressLead, shown, kDeepInfraBaseUrlVariable);
  }
  return fmt::format("{} {} was refused: it must be an https:// address ({}).", kRefusedAddressLead, shown,
                     kDeepInfraBaseUrlVariable);
}

support::Result<DeepInfraSettings> deepinfra_settings(const support::Env& env) {
  DeepInfraSettings settings;
  if (std::optional<std::string> base = non_blank(env, kDeepInfraBaseUrlVariable)) {
    while (base->ends_with('/')) base->pop_back();
    TRY(speech_service_address_check(*base));
    settings.endpoint = std::move(*base);
  }
  settings.extra_ca_file = non_blank(env, kDeepInfraCaFileVariable);
  return settings;
}

json::RecordDescriptor<DeepInfraResponse> DeepInfraResponse::describe() {
  return json::record("DeepInfraResponse", json::field("text", &DeepInfraResponse::text),
                      json::optional("language", &DeepInfraResponse::language),
                      json::optional("input_length_ms", &DeepInfraResponse::input_length_ms));
}

DeepInfraClient::DeepInfraClient(http::HttpClient http, std::string key, std::string inference_url,
                                 std::optional<std::string> extra_ca_file)
    : http_(std::move(http)),
      key_(std::move(key)),
      inference_url_(std::move(inference_url)),
      extra_ca_file_(std::move(extra_ca_file)) {}

http::Request DeepInfraClient::upload_request(std::string wav) const {
  http::Request request = http::Request::post(inference_url_);
  request.header("Authorization", "Bearer " + key_)
      .multipart({http::MultipartPart::file("audio", std::move(wav), std::string(kUploadFileName),
                                            std::string(kUploadContentType)),
                  http::MultipartPart::text("language", std::string(kDeepInfraLanguage)),
                  http::MultipartPart::text("task", std::string(kDeepInfraTask))})
      .timeout(kDeepInfraRequestTimeout);
  if (extra_ca_file_) request.extra_ca_file(*extra_ca_file_);
  return request;
}

std::optional<std::string> cloud_speech_key(const support::Env& env) {
  std::optional<std::string> value = env.get(kDeepInfraKeyVariable);
  if (!value) return std::nullopt;
  std::string_view key = support::trim(*value);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

ClientResult make_deepinfra_client(const CloudSpeechServices& services) {
  std::shared_ptr<const support::Env> env =
      services.env ? services.env : std::make_shared<const support::Env>(support::Env::process());
  std::optional<std::string> key = cloud_speech_key(*env);
  if (!key) {
    return std::unexpected(
        SpeechServiceError::key_missing(std::string(kDeepInfraServiceName), std::string(kDeepInfraKeyVariable))
            .display());
  }
  const std::string& endpoint = services.settings.endpoint;
  // The key goes in a header: an address off this machine that is not https would send it in
  // the clear. The refusal is the installation's to mend, so it says so rather than blaming the
  // service.
  if (!speech_service_address_check(endpoint)) return std::unexpected(refused_address_text(endpoint));
  http::RequestOptions defaults;
  defaults.connect_timeout = kDeepInfraConnectTimeout;
  http::HttpClient client(http::HttpServices{services.clock, env, nullptr}, defaults);
  return std::make_shared<const DeepInfraClient>(std::move(client), std::move(*key), inference_url_of(endpoint),
                                                 services.settings.extra_ca_file);
}

ClientResult DeepInfraClientCell::get_or_create(const CloudSpeechServices& services) {
  if (auto existing = get()) return existing;
  ClientResult made = make_deepinfra_client(services);
  if (!made) return made;
  std::lock_guard lock(mutex_);
  if (!client_) client_ = std::move(*made);
  return client_;
}

std::shared_ptr<const DeepInfraClient> DeepInfraClientCell::get() const {
  std::lock_guard lock(mutex_);
  return client_;
}

DeepInfraClientCell& process_deepinfra_client_cell() {
  static auto* cell = new DeepInfraClientCell();
  return *cell;
}

ClientResult deepinfra_client(const CloudSpeechServices& services) {
  return process_deepinfra_client_cell().get_or_create(services);
}

SpeechServiceError speech_service_error_from_http(const http::HttpError& error) {
  // A connection that cannot be made in time reads as the whole request timing out.
  if (error.is_timeout()) return SpeechServiceError::timeout(kDeepInfraRequestTimeout.count());
  // A handshake that fails (or a certificate that is refused) means no connection was made, like
  // a refused or unresolved one: transient, and worth the dispatcher's second try.
  if (error.kind() == http::HttpErrorKind::Connect || error.kind() == http::HttpErrorKind::Tls) {
    // Refused by this very machine: no network lies between, the service there is not running.
    const std::string_view host = http::url_host(error.url());
    if (error.kind() == http::HttpErrorKind::Connect && http::host_is_this_machine(host)) {
      const std::string_view url = error.url();
      const std::size_t host_at = url.find(host);
      const std::size_t path_at = url.find('/', host_at + host.size());
      return SpeechServiceError::not_answering(std::string(url.substr(0, path_at)));
    }
    return SpeechServiceError::unreachable();
  }
  return SpeechServiceError::unreadable_response(support::request_failed("DeepInfra request", error.display()));
}

SpeechServiceError speech_service_error_from_status(int status, std::string_view body, std::string_view key) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401 || status == 403) return SpeechServiceError::key_rejected(code);
  if (status == 429) return SpeechServiceError::busy();
  if (status >= 500 && status <= 599) return SpeechServiceError::server_error(code);
  return SpeechServiceError::audio_rejected(code, masked(raw_error_message_of(body), key));
}

TranscribeResult transcribe_deepinfra(const DeepInfraClient& client, std::string_view wav,
                                      const support::CancellationToken& cancel) {
  http::HttpResult reply = client.http().send(client.upload_request(std::string(wav)), cancel);
  if (!reply) return std::unexpected(speech_service_error_from_http(reply.error()));
  return read_deepinfra_answer(reply->status, reply->body, client.key());
}

TranscribeResult read_deepinfra_answer(int status, std::string_view body, std::string_view key) {
  if (!http::is_success_status(status)) return std::unexpected(speech_service_error_from_status(status, body, key));
  auto decoded = json::decode<DeepInfraResponse>(body);
  if (!decoded) {
    // The parser quotes the value it refused, which is the service's text.
    return std::unexpected(SpeechServiceError::unreadable_response(
        fmt::format("invalid DeepInfra transcription response: {}", masked(decoded.error().text(), key))));
  }
  return std::move(*decoded);
}

support::JoinHandle<TranscribeResult> transcribe_deepinfra_async(std::shared_ptr<const DeepInfraClient> client,
                                                                 std::string wav, support::WorkerPool& pool) {
  return pool.spawn_with_token(
      [client = std::move(client), wav = std::move(wav)](const support::CancellationToken& cancel) {
        return transcribe_deepinfra(*client, wav, cancel);
      });
}

}  // namespace asr_cloud
