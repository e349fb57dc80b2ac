#include "desktop/config/bridge_contract.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "support/base/panic.h"

namespace hesk::config::bridge {
namespace {

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string new_token() {
  unsigned char bytes[kTokenBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) support::panic("the system random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

BridgeAccess::BridgeAccess(std::uint16_t port, std::vector<std::pair<std::string, std::string>> label_tokens)
    : host_("127.0.0.1:" + std::to_string(port)), origin_("http://" + host_), label_tokens_(std::move(label_tokens)) {}

BridgeAccess BridgeAccess::issue(std::uint16_t port) {
  std::vector<std::pair<std::string, std::string>> tokens;
  for (const WindowPage& w : kWindowPages) tokens.emplace_back(std::string(w.label), new_token());
  return BridgeAccess(port, std::move(tokens));
}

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
    if (same_secret(*request.token, t) && !label) label = &l;
  }
  if (!label) return std::unexpected(std::string("bridge request refused: unknown token"));
  return *label;
}

support::Result<void> BridgeAccess::check_local_asset(const RequestFacts& request) const {
  if (auto host = check_host(request); !host) return host;
  if (request.sec_fetch_site && *request.sec_fetch_site != "same-origin" && *request.sec_fetch_site != "none") {
    return std::unexpected(std::string("local asset refused: requested by another site"));
  }
  return {};
}

}  // namespace hesk::config::bridge
