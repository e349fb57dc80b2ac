#include "desktop/dictation/site_context.h"

#include <utility>
#include <vector>

#include "core/prefs/prefs_file.h"
#include "desktop/backend_client/site_context.h"
#include "desktop/dictation/browser_site.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/http/client.h"

namespace hesk::dictation {
namespace {

using platform::AccessibleElement;

bool is_address_bar(AccessibleElement& element) {
  return element.control_type() == platform::kControlTypeEdit && element.name() == kAddressBarName;
}

// Depth first, each element before its children, the window itself at depth 0. Stops at the
// deadline too, so that one walk of a huge tree cannot outlast the search time by much.
std::shared_ptr<AccessibleElement> find_address_bar(platform::AccessibleTreeWalker& walker,
                                                    std::shared_ptr<AccessibleElement> window, support::Clock& clock,
                                                    support::SteadyTime deadline) {
  std::vector<std::pair<std::shared_ptr<AccessibleElement>, int>> pending{{std::move(window), 0}};
  while (!pending.empty()) {
    if (clock.now() > deadline) return nullptr;
    auto [element, depth] = std::move(pending.back());
    pending.pop_back();
    if (is_address_bar(*element)) return element;
    if (depth == kAddressBarMaxDepth) continue;
    std::vector<std::shared_ptr<AccessibleElement>> children;
    for (auto child = walker.first_child(*element); child; child = walker.next_sibling(*child)) {
      children.push_back(child);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.emplace_back(std::move(*it), depth + 1);
  }
  return nullptr;
}

// The value interface where there is one (Windows' address bars), else the text (AT-SPI's).
std::optional<std::string> shown_text(AccessibleElement& element) {
  if (auto value = element.value()) return value;
  auto text = element.text();
  if (!text) return std::nullopt;
  auto range = text->document_range();
  return range ? range->text() : std::nullopt;
}

}  // namespace

std::optional<std::string> read_active_browser_site(platform::AccessibilityBackend& accessibility,
                                                    support::Clock& clock) {
  auto client = accessibility.connect();
  if (!client) return std::nullopt;
  auto window = client->foreground_window();
  if (!window) return std::nullopt;
  auto walker = client->tree_walker();
  if (!walker) return std::nullopt;
  const support::SteadyTime start = clock.now();
  const support::SteadyTime deadline = start + kAddressBarSearchTime;
  while (true) {
    if (auto bar = find_address_bar(*walker, window, clock, deadline)) {
      auto address = shown_text(*bar);
      return address ? host_from_address(*address) : std::nullopt;
    }
    if (clock.now() - start >= kAddressBarSearchTime) return std::nullopt;
    clock.sleep_for(kAddressBarPollInterval);
  }
}

bool start_site_context_task(const DictationServices& services, const shell::AppHandle& app,
                             const std::string& target_app, std::shared_ptr<backend_client::BackendState> backend) {
  if (!backend || !services.accessibility || !is_browser_exe(target_app)) return false;
  const auto env = shell::shell_environment(app);
  if (!core::load_prefs(*env->folders).browser_context_enabled) return false;
  return app.executor().execute(
      [app, env, backend = std::move(backend), accessibility = services.accessibility, target_app] {
        support::http::RequestOptions options;
        options.timeout = kSiteContextTimeout;
        const support::http::HttpClient client(env->http, options);
        backend_client::record_site_context(client, *backend, target_app, [&]() -> std::optional<std::string> {
          auto read = app.blocking_pool().spawn([&] { return read_active_browser_site(*accessibility, app.clock()); });
          auto host = read.join();
          return host ? *host : std::nullopt;
        });
      });
}

}  // namespace hesk::dictation
