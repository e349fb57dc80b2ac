/*
 * Makes the random host name and window tokens of the loopback transport, and decides whether a
 * request's headers match them. A BridgeAccess fixes its host, origin and tokens when built, and
 * its checks only read them. Both authorize and check_local_asset begin with check_host, then add
 * their own conditions. A request is refused with an error text, and authorize hands back the
 * window label found through the token.
 */
#include "desktop/config/bridge_contract.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "support/base/panic.h"

namespace hesk::config::bridge {
namespace {

// The sizes must match first, because CRYPTO_memcmp reads the same number of bytes from both
// sides. Its running time depends on that length and not on where the bytes differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr std::string_view kHostNamePrefix = "t-";
constexpr std::string_view kHostNameSuffix = ".localhost";
constexpr std::size_t kHostNameBytes = 8;

std::string random_hex(std::size_t count) {
  unsigned char bytes[kTokenBytes];
  // The buffer holds kTokenBytes, so a larger count panics instead of overrunning it. A failed
  // draw panics too, since the bytes would not be random.
  if (count > sizeof bytes || RAND_bytes(bytes, static_cast<int>(count)) != 1) {
    support::panic("the system random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string new_token() { return random_hex(kTokenBytes); }

std::string new_host_name() {
  return std::string(kHostNamePrefix) + random_hex(kHostNameBytes) + std::string(kHostNameSuffix);
}

bool valid_host_name(std::string_view name) {
  // 2 + 16 + 10 = 28 characters. With the length settled, prefix and suffix cannot overlap and the
  // substr below covers exactly the 16 digits.
  if (name.size() != kHostNamePrefix.size() + 2 * kHostNameBytes + kHostNameSuffix.size()) return false;
  if (!name.starts_with(kHostNamePrefix) || !name.ends_with(kHostNameSuffix)) return false;
  std::string_view digits = name.substr(kHostNamePrefix.size(), 2 * kHostNameBytes);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// origin_ is built from host_, so host_ must stay declared before it in the class: members are
// initialised in declaration order.
BridgeAccess::BridgeAccess(std::uint16_t port, std::vector<std::pair<std::string, std::string>> label_tokens,
                           std::string_view host_name)
    : port_(port),
      host_(std::string(host_name) + ":" + std::to_string(port)),
      origin_("http://" + host_),
      label_tokens_(std::move(label_tokens)) {
  if (host_name != kLoopbackHost) bare_host_ = std::string(kLoopbackHost) + ":" + std::to_string(port);
}

BridgeAccess BridgeAccess::issue(std::uint16_t port, std::string_view host_name) {
  std::vector<std::pair<std::string, std::string>> tokens;
  for (const WindowPage& w : kWindowPages) tokens.emplace_back(std::string(w.label), new_token());
  return BridgeAccess(port, std::move(tokens), host_name);
}

// An empty bare_host_ means the pages already live on the bare address; without that test, an
// empty Host header would match it.
bool BridgeAccess::addressed_to_bare_loopback(const RequestFacts& request) const {
  return !bare_host_.empty() && request.host && *request.host == bare_host_;
}

// The view points into label_tokens_ and is good only while this object lives.
std::optional<std::string_view> BridgeAccess::token_for(std::string_view label) const {
  for (const auto& [l, t] : label_tokens_) {
    if (l == label) return t;
  }
  return std::nullopt;
}

support::Result<void> BridgeAccess::check_host(const RequestFacts& request) const {
  if (!request.host || *request.host != host_) {
    return std::unexpected(std::string("bridge request refused: not addressed to this shell"));
  }
  return {};
}

support::Result<std::string> BridgeAccess::authorize(const RequestFacts& request) const {
  TRY(check_host(request));
  if (!request.origin || *request.origin != origin_) {
    return std::unexpected(std::string("bridge request refused: foreign or missing origin"));
  }
  if (!request.token || request.token->empty()) {
    return std::unexpected(std::string("bridge request refused: no token"));
  }
  // Every token is compared, so the time taken does not tell which one came close.
  const std::string* label = nullptr;
  for (const auto& [l, t] : label_tokens_) {
    // same_secret stands first in the condition so that it still runs after a match; with the
    // operands swapped, the loop would stop comparing once a label was found.
    if (same_secret(*request.token, t) && !label) label = &l;
  }
  if (!label) return std::unexpected(std::string("bridge request refused: unknown token"));
  return *label;
}

support::Result<void> BridgeAccess::check_local_asset(const RequestFacts& request) const {
  if (auto host = check_host(request); !host) return host;
  // A request without the header passes, as not every client sends it. "none" marks a load the
  // user started, such as a typed address; "same-site" and "cross-site" are refused.
  if (request.sec_fetch_site && *request.sec_fetch_site != "same-origin" && *request.sec_fetch_site != "none") {
    return std::unexpected(std::string("local asset refused: requested by another site"));
  }
  return {};
}

}  // namespace hesk::config::bridge
