#include "desktop/backend_client/voice_stream_send.h"

#include <optional>

#include "support/http/status.h"

namespace hesk::backend_client {

VoiceResult send_voice_stream(const support::http::HttpClient& client, const support::http::Request& request,
                              const VoiceObserver& observer, const VoiceStreamTexts& texts) {
  VoiceSseReader reader(observer);
  std::optional<int> status;
  std::string error_body;
  support::http::StreamHandler handler;
  handler.on_head = [&](const support::http::ResponseHead& head) {
    status = head.status;
    if (texts.on_head) texts.on_head(head.status);
    return support::http::Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    if (!support::http::is_success_status(*status)) {
      const std::size_t room = texts.max_error_body_bytes - error_body.size();
      if (piece.size() >= room) {
        // Enough to tell what went wrong; a peer must not make us hold an endless answer.
        error_body.append(piece.substr(0, room));
        return support::http::Flow::Stop;
      }
      error_body.append(piece);
      return support::http::Flow::Continue;
    }
    return reader.feed(piece) ? support::http::Flow::Continue : support::http::Flow::Stop;
  };

  auto outcome = client.send_streaming(request, handler);
  if (!status) {
    // The client always reports a head before a clean end; without one nothing was answered.
    return std::unexpected(texts.transport(outcome ? std::string("no response") : outcome.error().display()));
  }
  if (!support::http::is_success_status(*status)) {
    if (!outcome) error_body.clear();  // a body that could not be read counts as empty
    return std::unexpected(texts.status(*status, error_body));
  }
  if (!outcome) return std::move(reader).fail(outcome.error().display());
  return std::move(reader).finish();
}

}  // namespace hesk::backend_client
