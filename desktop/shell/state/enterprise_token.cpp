/*
 * Finds a sign-in token in callback links and hands it to the front end as an event, provided the
 * gate is open. Links opened while running are delivered at once, start-up links from a separate
 * thread after a delay. Both go through deliver_enterprise_token, the place where the gate is
 * checked and closed.
 */
#include "desktop/shell/state/enterprise_token.h"

#include "desktop/shell/logging/log_targets.h"

#include "support/base/text.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// The query runs from the first "?" to the next "?" or the end; none without a "?".
std::optional<std::string_view> callback_query(std::string_view link) {
  const std::size_t start = link.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(start + 1);
  return query.substr(0, query.find('?'));
}

// Walks the "&"-separated pairs and returns the first token that is not blank:
// "x=1&token=&token=abc" skips two pairs and gives "abc". A trailing "&" leaves an empty last
// pair, which ends the search with none.
std::optional<std::string> token_of_query(std::string_view query) {
  constexpr std::string_view kKey = "token=";
  for (;;) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    if (pair.starts_with(kKey)) {
      const std::string_view value = support::trim(pair.substr(kKey.size()));
      if (!value.empty()) return std::string(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

}  // namespace

void EnterpriseSignInGate::open() {
  std::lock_guard lock(mutex_);
  waiting_ = true;
}

void EnterpriseSignInGate::close() {
  std::lock_guard lock(mutex_);
  waiting_ = false;
}

// Only a look at the moment: the answer may be outdated once the lock is released, so delivery
// relies on admit instead.
bool EnterpriseSignInGate::is_open() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool EnterpriseSignInGate::admit() {
  std::lock_guard lock(mutex_);
  // Reading and closing under one lock means that of two callbacks arriving together only one gets
  // true.
  return std::exchange(waiting_, false);
}

std::optional<std::string> auth_token_from_urls(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const std::string_view link = support::trim(text);
    if (!link.starts_with(kAuthCallbackPrefix)) continue;
    // A callback link without a query ends the search, even before a valid link.
    const std::optional<std::string_view> query = callback_query(link);
    if (!query) return std::nullopt;
    // A callback link whose query holds no token does not end the search; the next text is tried.
    if (auto token = token_of_query(*query)) return token;
  }
  return std::nullopt;
}

void deliver_enterprise_token(const AppHandle& app, const std::string& token) {
  auto gate = app.try_state<EnterpriseSignInGate>();
  // The gate is closed before the event is sent, so a failed emit still uses up the sign-in.
  if (!gate || !gate->admit()) {
    support::log::info(kAuthLog, "[auth] dropped a sign-in callback: no enterprise sign-in is waiting for one");
    return;
  }
  support::json::Object payload;
  payload.append_unchecked("token", support::json::Value(token));
  (void)app.shell().emit(kEnterpriseTokenEvent, support::json::Value(std::move(payload)));
  if (auto window = app.shell().window("main")) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void handle_auth_callback_urls(const AppHandle& app, const std::vector<std::string>& texts) {
  if (auto token = auth_token_from_urls(texts)) deliver_enterprise_token(app, *token);
}

std::optional<support::ThreadHandle> deliver_startup_auth_token(const AppHandle& app,
                                                                const std::vector<std::string>& arguments) {
  std::vector<std::string> links = arguments;
  if (platform::DeepLink* deep_link = app.shell().deep_link()) {
    auto opened = deep_link->current();
    // Links reported by the shell replace the arguments entirely; the two lists are not merged.
    if (opened && opened->has_value()) links = **opened;
  }
  std::optional<std::string> token = auth_token_from_urls(links);
  if (!token) return std::nullopt;
  // The thread owns copies of the handle and the token, as it outlives this call. The gate is
  // checked only after the delay.
  return support::spawn_thread("startup-token", [app, token = std::move(*token)] {
    app.clock().sleep_for(kStartupTokenDelay);
    deliver_enterprise_token(app, token);
  });
}

}  // namespace hesk::shell
