#include "asr-cloud/speech_service_error.h"

#include <fmt/format.h>

#include "support/base/text.h"

namespace asr_cloud {

using Kind = SpeechServiceErrorKind;

SpeechServiceError SpeechServiceError::unreachable() { return SpeechServiceError(Kind::Unreachable); }

SpeechServiceError SpeechServiceError::not_answering(std::string address) {
  SpeechServiceError e(Kind::Unreachable);
  e.text_ = std::move(address);
  return e;
}

SpeechServiceError SpeechServiceError::timeout(std::uint64_t seconds) {
  SpeechServiceError e(Kind::Timeout);
  e.seconds_ = seconds;
  return e;
}

SpeechServiceError SpeechServiceError::key_rejected(std::uint16_t status) {
  SpeechServiceError e(Kind::KeyRejected);
  e.status_ = status;
  return e;
}

SpeechServiceError SpeechServiceError::busy() { return SpeechServiceError(Kind::Busy); }

SpeechServiceError SpeechServiceError::server_error(std::uint16_t status) {
  SpeechServiceError e(Kind::ServerError);
  e.status_ = status;
  return e;
}

SpeechServiceError SpeechServiceError::audio_rejected(std::uint16_t status, std::string message) {
  SpeechServiceError e(Kind::AudioRejected);
  e.status_ = status;
  e.text_ = std::move(message);
  return e;
}

SpeechServiceError SpeechServiceError::unreadable_response(std::string detail) {
  SpeechServiceError e(Kind::UnreadableResponse);
  e.text_ = std::move(detail);
  return e;
}

SpeechServiceError SpeechServiceError::key_missing(std::string service, std::string variable) {
  SpeechServiceError e(Kind::KeyMissing);
  e.text_ = std::move(service);
  e.variable_ = std::move(variable);
  return e;
}

bool SpeechServiceError::is_transient() const {
  switch (kind()) {
    case Kind::Unreachable:
    case Kind::Timeout:
    case Kind::Busy:
    case Kind::ServerError: return true;
    case Kind::KeyRejected:
    case Kind::AudioRejected:
    case Kind::UnreadableResponse:
    case Kind::KeyMissing: return false;
  }
  return false;
}

// The key is a setting of this machine (the environment or a .env file), never part of the
// program, so the key sentences point there.
std::string SpeechServiceError::display() const {
  switch (kind()) {
    case Kind::Unreachable:
      if (!text_.empty()) {
        return fmt::format("The speech service at {} is not answering — check that it is running, then try again.",
                           text_);
      }
      return "Couldn't reach the speech service — check your internet connection and try again.";
    case Kind::Timeout:
      return fmt::format("The speech service didn't respond within {}s — check your connection and try again.",
                         seconds_);
    case Kind::KeyRejected:
      return fmt::format("The speech service rejected the configured key (HTTP {}) — set a valid key and try again.",
                         status_);
    case Kind::Busy: return "The speech service is busy — try again in a moment.";
    case Kind::ServerError:
      return fmt::format("The speech service hit an internal error (HTTP {}) — try again.", status_);
    case Kind::AudioRejected: return fmt::format("The speech service rejected the audio (HTTP {}): {}", status_, text_);
    case Kind::UnreadableResponse: return fmt::format("The speech service returned an unreadable response: {}", text_);
    case Kind::KeyMissing:
      return fmt::format(
          "Speech service unavailable — no {} key is configured (set {} in the environment or in "
          "a .env file).",
          text_, variable_);
  }
  return "The speech service failed.";
}

std::string SpeechServiceError::debug() const {
  switch (kind()) {
    case Kind::Unreachable: return "Unreachable";
    case Kind::Timeout: return fmt::format("Timeout({})", seconds_);
    case Kind::KeyRejected: return fmt::format("KeyRejected({})", status_);
    case Kind::Busy: return "Busy";
    case Kind::ServerError: return fmt::format("ServerError({})", status_);
    case Kind::AudioRejected: return fmt::format("AudioRejected({}, {})", status_, support::debug_quote(text_));
    case Kind::UnreadableResponse: return fmt::format("UnreadableResponse({})", support::debug_quote(text_));
    case Kind::KeyMissing:
      return fmt::format("KeyMissing({}, {})", support::debug_quote(text_), support::debug_quote(variable_));
  }
  return "SpeechServiceError";
}

}  // namespace asr_cloud
