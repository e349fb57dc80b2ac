/*
 * Trades one-use launch codes for session cookies and later recognizes those cookies. A code is
 * drawn for a label, redeem spends it and gives the label back, and the caller then sends
 * session_cookie for it; has_session checks the header of later requests. The secrets are filled
 * in by the constructor and not changed afterwards, so they are read without the mutex, which
 * guards the codes alone.
 */
#include "desktop/bridge/detail/window_sessions.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "desktop/config/bridge_contract.h"

namespace hesk::bridge::detail {
namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, but it needs two buffers of one
// length, so the sizes are compared first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string session_cookie_name(std::string_view label) { return "tolvane-session-" + std::string(label); }

// The result is a view into `header` and lives no longer than that text. The first cookie of the
// name wins.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view pair = trimmed(header.substr(0, end));
    // Advanced before the checks below, so that `continue` moves on to the next pair.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // Split at the first '=' only: in "a=1; b=x=y", asking for "b" gives "x=y".
    if (trimmed(pair.substr(0, equals)) == name) return trimmed(pair.substr(equals + 1));
  }
  return std::nullopt;
}

WindowSessions::WindowSessions(std::size_t max_codes_per_window) : max_codes_(max_codes_per_window) {
  for (const auto& window : config::bridge::kWindowPages) {
    secrets_.emplace_back(std::string(window.label), config::bridge::new_token());
  }
}

const std::string* WindowSessions::secret_of(std::string_view label) const {
  for (const auto& [l, secret] : secrets_) {
    if (l == label) return &secret;
  }
  return nullptr;
}

std::string WindowSessions::new_launch_code(std::string_view label) {
  std::string code = config::bridge::new_token();
  std::lock_guard lock(mutex_);
  auto of_label = std::count_if(codes_.begin(), codes_.end(), [&](const auto& c) { return c.first == label; });
  if (static_cast<std::size_t>(of_label) >= max_codes_) {
    // New codes go to the back, so the first match is the label's oldest. With a bound of 2, a
    // third code drops the first and leaves other labels' codes alone.
    codes_.erase(std::find_if(codes_.begin(), codes_.end(), [&](const auto& c) { return c.first == label; }));
  }
  codes_.emplace_back(std::string(label), code);
  return code;
}

std::optional<std::string> WindowSessions::redeem(std::string_view code) {
  std::lock_guard lock(mutex_);
  // Every code is compared, so the time taken does not tell which one came close.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (same_secret(code, it->second) && found == codes_.end()) found = it;
  }
  if (found == codes_.end()) return std::nullopt;
  // The label is moved out before erase destroys the entry that holds it.
  std::string label = std::move(found->first);
  // Finding and erasing under one lock makes the code one-use: of two simultaneous requests with
  // it, only one gets the label.
  codes_.erase(found);
  return label;
}

bool WindowSessions::has_session(std::optional<std::string_view> cookie_header, std::string_view label) const {
  const std::string* secret = secret_of(label);
  if (!secret || !cookie_header) return false;
  auto value = cookie_value(*cookie_header, session_cookie_name(label));
  return value && same_secret(*value, *secret);
}

std::string WindowSessions::session_cookie(std::string_view label) const {
  const std::string* secret = secret_of(label);
  // HttpOnly: no script reads it; SameSite=Strict: no other site's request carries it.
  return session_cookie_name(label) + "=" + (secret ? *secret : std::string()) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace hesk::bridge::detail
