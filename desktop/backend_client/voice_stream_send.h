#pragma once
// Sending a request whose successful answer is a voice event stream: the answer is fed piece by
// piece to a VoiceSseReader, and what is not a clean stream (no answer, a status outside 2xx, a
// transport failure mid-stream) becomes the route's own error text.

#include <cstddef>
#include <functional>
#include <string>

#include "desktop/backend_client/voice_stream.h"
#include "support/http/client.h"

namespace hesk::backend_client {

struct VoiceStreamTexts {
  // The error when nothing was answered, from the transport's cause ("no response" when the
  // client ended cleanly without a head).
  std::function<std::string(const std::string& cause)> transport;
  // The error for a status outside 2xx, from the status and the body read (empty when the body
  // could not be read).
  std::function<std::string(int status, const std::string& body)> status;
  // Told the status as soon as the head arrives; may be empty.
  std::function<void(int status)> on_head;
  // Bytes of an error status's body that are kept: the rest is not read, as a stream line longer
  // than the reader's limit is not. Its texts use only the first few hundred bytes.
  std::size_t max_error_body_bytes = kMaxSseLineBytes;
};

VoiceResult send_voice_stream(const support::http::HttpClient& client, const support::http::Request& request,
                              const VoiceObserver& observer, const VoiceStreamTexts& texts);

}  // namespace hesk::backend_client
