// A model download's answer as the transfer judges it: status, announced length, the body's size
// and digest. Layout: a flag byte (bit 0 an exact plan, bit 1 the plan's digest is the body's,
// bit 2 a Content-Length header), two bytes of status (100 to 699), a length byte and that many
// bytes of Content-Length text, two bytes of planned size, then the body. A file is accepted
// only when the status is a success, the byte count is the one promised and the digest matches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/stt/detail/sha256_stream.h"
#include "desktop/stt/detail/transfer_checks.h"
#include "fuzz/fuzz_support.h"

namespace stt = hesk::stt;

namespace {

std::string digest_of(std::string_view bytes) {
  stt::detail::Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

}  // namespace

FUZZ_ENTRY(model_transfer)(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const int status = 100 + (data[1] | (data[2] << 8)) % 600;
  const std::size_t length_bytes = data[3];
  if (size < 4 + length_bytes + 2) return 0;
  const std::string_view length_text = tolvane_fuzz::as_text(data + 4, length_bytes);
  const std::size_t at = 4 + length_bytes;
  const std::string_view body = tolvane_fuzz::as_text(data + at + 2, size - at - 2);

  stt::TransferPlan plan;
  plan.url = "https://models.example/tiny.bin";
  plan.exact = (flags & 1) != 0;
  plan.size = data[at] | (data[at + 1] << 8);
  const std::string body_digest = digest_of(body);
  plan.sha256 = (flags & 2) != 0 ? body_digest : digest_of(std::string(body) + "x");
  FUZZ_CHECK(stt::is_sha256_hex(plan.sha256));

  const std::optional<std::string_view> announced =
      (flags & 4) != 0 ? std::optional<std::string_view>(length_text) : std::nullopt;
  const auto head = stt::detail::check_transfer_head(plan, status, announced);
  if (head.fault) {
    FUZZ_CHECK(*head.fault == stt::TransferFault::HttpStatus || *head.fault == stt::TransferFault::AnnouncedSize);
    if (*head.fault == stt::TransferFault::HttpStatus) FUZZ_CHECK(status < 200 || status > 299);
    if (*head.fault == stt::TransferFault::AnnouncedSize) FUZZ_CHECK(plan.exact && head.total != plan.size);
    return 0;
  }
  FUZZ_CHECK(status >= 200 && status <= 299);
  if (const auto length = announced ? stt::detail::parse_content_length(*announced) : std::nullopt) {
    FUZZ_CHECK(head.total == *length);
    FUZZ_CHECK(!plan.exact || *length == plan.size);
  } else {
    FUZZ_CHECK(head.total == plan.size);
  }
  const auto body_fault = stt::detail::check_transfer_body(plan, body.size(), head.total, body_digest);
  if (!body_fault) {
    FUZZ_CHECK(plan.sha256 == body_digest);
    FUZZ_CHECK(plan.exact ? body.size() == plan.size : body.size() >= head.total);
  } else if (*body_fault == stt::TransferFault::Digest) {
    FUZZ_CHECK(plan.sha256 != body_digest);
  }
  return 0;
}
