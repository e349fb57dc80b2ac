#pragma once
// The cloud speech service's failures, each with the sentence the user sees. Unreachable,
// Timeout, Busy and ServerError are transient (a caller may send once more); the rest are final.

#include <cstdint>
#include <string>

#include "support/base/error_value.h"

namespace asr_cloud {

enum class SpeechServiceErrorKind : std::uint8_t {
  Unreachable = 0,
  Timeout = 1,
  KeyRejected = 2,
  Busy = 3,
  ServerError = 4,
  AudioRejected = 5,
  UnreadableResponse = 6,
  KeyMissing = 7,
};

class SpeechServiceError : public support::ErrorValue<SpeechServiceError, SpeechServiceErrorKind> {
 public:
  static SpeechServiceError unreachable();
  // Unreachable, for a service on this machine that refused the connection (nothing listens at
  // `address`, its scheme, host and port): the network is not at fault there.
  static SpeechServiceError not_answering(std::string address);
  static SpeechServiceError timeout(std::uint64_t seconds);
  static SpeechServiceError key_rejected(std::uint16_t status);
  static SpeechServiceError busy();
  static SpeechServiceError server_error(std::uint16_t status);
  static SpeechServiceError audio_rejected(std::uint16_t status, std::string message);
  static SpeechServiceError unreadable_response(std::string detail);
  static SpeechServiceError key_missing(std::string service, std::string variable);

  bool is_transient() const;

  std::uint64_t seconds() const { return seconds_; }
  std::uint16_t status() const { return status_; }
  // AudioRejected's message, UnreadableResponse's detail, KeyMissing's service name, the address
  // of an Unreachable service on this machine.
  const std::string& text() const { return text_; }
  // KeyMissing's variable name.
  const std::string& variable() const { return variable_; }

  std::string display() const;
  std::string debug() const;

  bool operator==(const SpeechServiceError& other) const {
    return kind() == other.kind() && seconds_ == other.seconds_ && status_ == other.status_ && text_ == other.text_ &&
           variable_ == other.variable_;
  }

 private:
  explicit SpeechServiceError(SpeechServiceErrorKind kind) : ErrorValue(kind) {}

  std::uint64_t seconds_ = 0;
  std::uint16_t status_ = 0;
  std::string text_;
  std::string variable_;
};

}  // namespace asr_cloud
