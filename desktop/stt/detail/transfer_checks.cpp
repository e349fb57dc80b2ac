/*
 * Judges a model download from plain values in two steps: the head check yields the expected
 * total, and the body check later compares the received bytes and digest with the plan.
 */
#include "desktop/stt/detail/transfer_checks.h"

#include <charconv>
#include <system_error>

#include "support/base/text.h"
#include "support/http/status.h"

namespace hesk::stt::detail {

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = support::trim_ascii(text);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "1024x" fails the end test; a sign or a value
  // beyond 64 bits is refused too.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

HeadVerdict check_transfer_head(const TransferPlan& plan, int status, std::optional<std::string_view> content_length) {
  HeadVerdict verdict{std::nullopt, plan.size};
  if (!support::http::is_success_status(status)) {
    verdict.fault = TransferFault::HttpStatus;
    return verdict;
  }
  if (content_length) {
    // An unreadable length is no fault: the total simply stays at the plan's size.
    if (auto length = parse_content_length(*content_length)) {
      verdict.total = *length;
      if (plan.exact && *length != plan.size) verdict.fault = TransferFault::AnnouncedSize;
    }
  }
  return verdict;
}

std::optional<TransferFault> check_transfer_body(const TransferPlan& plan, std::uint64_t received, std::uint64_t total,
                                                 std::string_view sha256_hex) {
  // Sizes come before the digest, so a cut-off body is reported as such and not as a digest
  // mismatch.
  if (plan.exact && received != plan.size) return TransferFault::WrongSize;
  if (!plan.exact && received < total) return TransferFault::EndedEarly;
  if (sha256_hex != plan.sha256) return TransferFault::Digest;
  return std::nullopt;
}

}  // namespace hesk::stt::detail
