#include "platform/accessibility/linux/atspi_accessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::platform {

namespace {

constexpr std::string_view kLogTarget = "platform::accessibility";

// Every use of libatspi, whichever thread it is on, dropping a reference included (the last one
// takes the object out of libatspi's tables). Recursive, since references go while it is held.
std::recursive_mutex& atspi_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// How many elements the fallback search for the focused element looks at, for windows whose
// collection query is missing or finds nothing.
constexpr int kMaxFocusSearch = 2048;
// Top-level windows looked at per application, and applications per desktop.
constexpr int kMaxChildrenScanned = 256;
// A nudge waits no longer than this for any one answer: the answer is not needed, the question
// is what wakes the application, and a hung one must not hold up the start of a recording.
constexpr std::chrono::milliseconds kNudgeLimit{200};

// Owns one GObject reference.
template <typename T>
struct GRef {
  T* ptr = nullptr;
  GRef() = default;
  explicit GRef(T* p) : ptr(p) {}
  GRef(const GRef& other) : ptr(other.ptr ? static_cast<T*>(g_object_ref(other.ptr)) : nullptr) {}
  GRef& operator=(GRef other) {
    std::swap(ptr, other.ptr);
    return *this;
  }
  ~GRef() {
    if (!ptr) return;
    std::lock_guard lock(atspi_lock());
    g_object_unref(ptr);
  }
  explicit operator bool() const { return ptr != nullptr; }
};

struct ErrorSink {
  GError* error = nullptr;
  ~ErrorSink() { clear(); }
  void clear() {
    if (error) g_error_free(error);
    error = nullptr;
  }
  GError** out() {
    clear();
    return &error;
  }
  bool failed() const { return error != nullptr; }
  std::string message() const { return error ? error->message : "unknown error"; }
};

std::string take_string(gchar* text) {
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

void forget(AtspiAccessible* element);

// Always asked of the application: states change without our hearing of it.
bool has_state(AtspiAccessible* element, AtspiStateType state) {
  forget(element);
  AtspiStateSet* states = atspi_accessible_get_state_set(element);
  if (!states) return false;
  const bool found = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return found;
}

GRef<AtspiAccessible> child_at(AtspiAccessible* parent, int index) {
  ErrorSink error;
  AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, index, error.out());
  if (error.failed()) {
    if (child) g_object_unref(child);
    return {};
  }
  return GRef<AtspiAccessible>(child);
}

int child_count(AtspiAccessible* parent) {
  ErrorSink error;
  const int count = atspi_accessible_get_child_count(parent, error.out());
  return error.failed() ? 0 : std::max(count, 0);
}

// Byte offsets into UTF-8 text and the character offsets AT-SPI counts in.
std::size_t characters_before(const std::string& text, std::size_t byte) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The signals libatspi listens to so that its cache follows the applications. We drop the cache
// before each read instead (see forget()), since a cache kept by events lags behind the change: a
// read straight after a focus change would see the old state. Without the signals nothing is
// handled in the middle of our calls either.
constexpr const char* kCacheSignals[] = {
    "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
    "type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
    "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
};

void stop_cache_signals() {
  DBusConnection* bus = atspi_get_a11y_bus();
  if (!bus) return;
  for (const char* rule : kCacheSignals) dbus_bus_remove_match(bus, rule, nullptr);
  dbus_connection_flush(bus);
}

// What libatspi has cached for `element` and below it is asked again. (Turning the cache off with
// ATSPI_CACHE_NONE does not work: libatspi's own handling of an application's first answer then
// calls back into the bus from inside a call and deadlocks.)
void forget(AtspiAccessible* element) { atspi_accessible_clear_cache(element); }

GRef<AtspiAccessible> active_window() {
  GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  forget(desktop.ptr);
  const int applications = std::min(child_count(desktop.ptr), kMaxChildrenScanned);
  for (int a = 0; a < applications; ++a) {
    GRef<AtspiAccessible> application = child_at(desktop.ptr, a);
    if (!application) continue;
    const int windows = std::min(child_count(application.ptr), kMaxChildrenScanned);
    for (int w = 0; w < windows; ++w) {
      GRef<AtspiAccessible> window = child_at(application.ptr, w);
      if (window && has_state(window.ptr, ATSPI_STATE_ACTIVE)) return window;
    }
  }
  return {};
}

// The focused descendant through the window's collection interface: one call, the application
// does the search.
GRef<AtspiAccessible> focused_by_collection(AtspiAccessible* window) {
  AtspiCollection* collection = atspi_accessible_get_collection_iface(window);
  if (!collection) return {};
  GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
  AtspiStateType focused = ATSPI_STATE_FOCUSED;
  g_array_append_val(wanted, focused);
  AtspiStateSet* states = atspi_state_set_new(wanted);
  g_array_free(wanted, TRUE);
  AtspiMatchRule* rule =
      atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                           ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  g_object_unref(states);
  ErrorSink error;
  GArray* matches =
      atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error.out());
  g_object_unref(rule);
  g_object_unref(collection);
  if (error.failed() || !matches) {
    if (matches) g_array_free(matches, TRUE);
    return {};
  }
  GRef<AtspiAccessible> found;
  for (guint i = 0; i < matches->len; ++i) {
    AtspiAccessible* match = g_array_index(matches, AtspiAccessible*, i);
    if (!found && match) {
      found = GRef<AtspiAccessible>(match);
    } else if (match) {
      g_object_unref(match);
    }
  }
  g_array_free(matches, TRUE);
  return found;
}

GRef<AtspiAccessible> focused_by_walk(AtspiAccessible* root, int& budget) {
  const int count = child_count(root);
  for (int i = 0; i < count && budget > 0; ++i) {
    --budget;
    GRef<AtspiAccessible> child = child_at(root, i);
    if (!child) continue;
    if (has_state(child.ptr, ATSPI_STATE_FOCUSED)) return child;
    if (auto deeper = focused_by_walk(child.ptr, budget)) return deeper;
  }
  return {};
}

class TextSpan final : public AccessibleTextRange {
 public:
  // `end` -1: to the end of the text.
  TextSpan(GRef<AtspiText> text, int start, int end) : text_(std::move(text)), start_(start), end_(end) {}

  std::optional<std::string> text() override {
    std::lock_guard lock(atspi_lock());
    return read();
  }

  std::shared_ptr<AccessibleTextRange> find_text(std::string_view needle) override {
    if (needle.empty()) return nullptr;
    std::lock_guard lock(atspi_lock());
    auto mine = read();
    if (!mine) return nullptr;
    const std::size_t at = mine->find(needle);
    if (at == std::string::npos) return nullptr;
    const int first = start_ + static_cast<int>(characters_before(*mine, at));
    const int length = static_cast<int>(characters_before(std::string(needle), needle.size()));
    return std::make_shared<TextSpan>(text_, first, first + length);
  }

  bool select() override {
    std::lock_guard lock(atspi_lock());
    int end = end_;
    if (end < 0) {
      ErrorSink error;
      end = atspi_text_get_character_count(text_.ptr, error.out());
      if (error.failed()) return false;
    }
    ErrorSink error;
    const gint existing = atspi_text_get_n_selections(text_.ptr, error.out());
    if (error.failed()) return false;
    gboolean done = existing > 0 ? atspi_text_set_selection(text_.ptr, 0, start_, end, error.out())
                                 : atspi_text_add_selection(text_.ptr, start_, end, error.out());
    return !error.failed() && done;
  }

 private:
  std::optional<std::string> read() {
    ErrorSink error;
    gchar* content = atspi_text_get_text(text_.ptr, start_, end_, error.out());
    if (error.failed()) {
      g_free(content);
      return std::nullopt;
    }
    return take_string(content);
  }

  GRef<AtspiText> text_;
  int start_;
  int end_;
};

class TextInterface final : public AccessibleText {
 public:
  explicit TextInterface(GRef<AtspiText> text) : text_(std::move(text)) {}

  std::shared_ptr<AccessibleTextRange> document_range() override { return std::make_shared<TextSpan>(text_, 0, -1); }

  std::optional<std::vector<std::shared_ptr<AccessibleTextRange>>> selection() override {
    std::lock_guard lock(atspi_lock());
    ErrorSink error;
    const gint count = atspi_text_get_n_selections(text_.ptr, error.out());
    if (error.failed()) return std::nullopt;
    std::vector<std::shared_ptr<AccessibleTextRange>> out;
    for (gint i = 0; i < count; ++i) {
      ::AtspiRange* raw = atspi_text_get_selection(text_.ptr, i, error.out());
      if (error.failed() || !raw) {
        g_free(raw);
        return std::nullopt;
      }
      if (raw->end_offset > raw->start_offset) {
        out.push_back(std::make_shared<TextSpan>(text_, raw->start_offset, raw->end_offset));
      }
      g_free(raw);
    }
    return out;
  }

  std::optional<std::int32_t> caret() {
    std::lock_guard lock(atspi_lock());
    ErrorSink error;
    const gint offset = atspi_text_get_caret_offset(text_.ptr, error.out());
    if (error.failed() || offset < 0) return std::nullopt;
    return offset;
  }

 private:
  GRef<AtspiText> text_;
};

class Element final : public AccessibleElement {
 public:
  explicit Element(GRef<AtspiAccessible> element) : element_(std::move(element)) {}

  AtspiAccessible* raw() const { return element_.ptr; }

  std::optional<std::uint32_t> process_id() override {
    std::lock_guard lock(atspi_lock());
    ErrorSink error;
    const guint pid = atspi_accessible_get_process_id(element_.ptr, error.out());
    if (error.failed() || pid == 0) return std::nullopt;
    return pid;
  }

  std::optional<bool> is_password() override {
    std::lock_guard lock(atspi_lock());
    auto role = role_locked();
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::optional<std::string> name() override {
    std::lock_guard lock(atspi_lock());
    ErrorSink error;
    gchar* name = atspi_accessible_get_name(element_.ptr, error.out());
    if (error.failed()) {
      g_free(name);
      return std::nullopt;
    }
    return take_string(name);
  }

  std::optional<std::int32_t> control_type() override {
    std::lock_guard lock(atspi_lock());
    auto role = role_locked();
    if (!role) return std::nullopt;
    return control_type_for_role(*role);
  }

  // AT-SPI's value interface holds numbers (sliders, spin buttons), never a field's text, so
  // text comes through the text interface only.
  std::optional<std::string> value() override { return std::nullopt; }

  std::shared_ptr<AccessibleText> text() override {
    std::lock_guard lock(atspi_lock());
    // A password field's text is never handed out, whatever the application exposes.
    auto role = role_locked();
    if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return nullptr;
    AtspiText* text = atspi_accessible_get_text_iface(element_.ptr);
    if (!text) return nullptr;
    return std::make_shared<TextInterface>(GRef<AtspiText>(text));
  }

 private:
  std::optional<int> role_locked() {
    ErrorSink error;
    const AtspiRole role = atspi_accessible_get_role(element_.ptr, error.out());
    if (error.failed()) return std::nullopt;
    return static_cast<int>(role);
  }

  GRef<AtspiAccessible> element_;
};

std::shared_ptr<AccessibleElement> wrap(GRef<AtspiAccessible> element) {
  if (!element) return nullptr;
  return std::make_shared<Element>(std::move(element));
}

class Walker final : public AccessibleTreeWalker {
 public:
  std::shared_ptr<AccessibleElement> first_child(AccessibleElement& parent) override {
    auto* element = dynamic_cast<Element*>(&parent);
    if (!element) return nullptr;
    std::lock_guard lock(atspi_lock());
    forget(element->raw());
    if (child_count(element->raw()) == 0) return nullptr;
    return wrap(child_at(element->raw(), 0));
  }

  std::shared_ptr<AccessibleElement> next_sibling(AccessibleElement& current) override {
    auto* element = dynamic_cast<Element*>(&current);
    if (!element) return nullptr;
    std::lock_guard lock(atspi_lock());
    ErrorSink error;
    GRef<AtspiAccessible> parent(atspi_accessible_get_parent(element->raw(), error.out()));
    if (error.failed() || !parent) return nullptr;
    forget(parent.ptr);
    const int index = atspi_accessible_get_index_in_parent(element->raw(), error.out());
    if (error.failed() || index < 0) return nullptr;
    if (index + 1 >= child_count(parent.ptr)) return nullptr;
    return wrap(child_at(parent.ptr, index + 1));
  }
};

class Client final : public AutomationClient {
 public:
  std::shared_ptr<AccessibleElement> focused_element() override {
    std::lock_guard lock(atspi_lock());
    GRef<AtspiAccessible> window = active_window();
    if (!window) return nullptr;
    if (has_state(window.ptr, ATSPI_STATE_FOCUSED)) return wrap(window);
    GRef<AtspiAccessible> found = focused_by_collection(window.ptr);
    // No collection interface, or no focused element in its answer: the window is walked, in
    // case the application's collection search is less complete than its state answers.
    if (!found) {
      int budget = kMaxFocusSearch;
      found = focused_by_walk(window.ptr, budget);
    }
    return wrap(std::move(found));
  }

  std::unique_ptr<AccessibleTreeWalker> tree_walker() override { return std::make_unique<Walker>(); }

  std::shared_ptr<AccessibleElement> foreground_window() override {
    std::lock_guard lock(atspi_lock());
    return wrap(active_window());
  }
};

// A private D-Bus connection to `address`; the caller unrefs it.
support::Result<GDBusConnection*> open_bus(const std::string& address, const char* what) {
  ErrorSink error;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  if (!bus) return std::unexpected(fmt::format("cannot reach the {} at {}: {}", what, address, error.message()));
  return bus;
}

// One method call, bounded by what is left until `deadline`.
GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const support::Clock& clock, support::SteadyTime deadline,
               ErrorSink& error) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
  const int timeout = static_cast<int>(std::max<long long>(left, 1));
  return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, error.out());
}

// The accessibility bus's address, as libatspi will find it.
support::Result<std::string> accessibility_bus(const AtspiOptions& options, const support::Clock& clock) {
  if (auto address = options.env.get("AT_SPI_BUS_ADDRESS"); address && !address->empty()) return *address;
  auto session = options.env.get("DBUS_SESSION_BUS_ADDRESS");
  if (!session || session->empty()) {
    return std::unexpected(std::string(
        "accessibility is unavailable: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
  }
  TRY_ASSIGN(GDBusConnection * bus, open_bus(*session, "D-Bus session bus"));
  ErrorSink error;
  GVariant* reply = call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, clock,
                         clock.now() + options.call_limit, error);
  g_object_unref(bus);
  if (!reply) {
    return std::unexpected(
        fmt::format("accessibility is unavailable: the session bus has no AT-SPI bus (is at-spi2-core installed?): {}",
                    error.message()));
  }
  const gchar* text = nullptr;
  g_variant_get(reply, "(&s)", &text);
  std::string address = text ? text : "";
  g_variant_unref(reply);
  if (address.empty())
    return std::unexpected(std::string("accessibility is unavailable: the AT-SPI bus has no address"));
  return address;
}

support::Result<void> check_registry(const std::string& address, const AtspiOptions& options,
                                     const support::Clock& clock) {
  TRY_ASSIGN(GDBusConnection * bus, open_bus(address, "AT-SPI bus"));
  ErrorSink error;
  GVariant* reply = call(
      bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), clock, clock.now() + options.call_limit, error);
  g_object_unref(bus);
  if (!reply) {
    return std::unexpected(
        fmt::format("accessibility is unavailable: the AT-SPI registry does not answer: {}", error.message()));
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::optional<std::int32_t> control_type_for_role(int role) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON: return kControlTypeFirst;  // Button
    case ATSPI_ROLE_CHECK_BOX: return 50002;
    case ATSPI_ROLE_COMBO_BOX: return 50003;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON: return kControlTypeEdit;
    case ATSPI_ROLE_LINK: return 50005;  // Hyperlink
    case ATSPI_ROLE_LIST_ITEM: return 50007;
    case ATSPI_ROLE_LIST: return 50008;
    case ATSPI_ROLE_MENU: return 50009;
    case ATSPI_ROLE_MENU_BAR: return 50010;
    case ATSPI_ROLE_MENU_ITEM: return 50011;
    case ATSPI_ROLE_RADIO_BUTTON: return 50013;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC: return 50020;  // Text
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB: return kControlTypeDocument;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG: return kControlTypeWindow;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE: return kControlTypePane;
    default: return std::nullopt;
  }
}

std::optional<std::int32_t> atspi_caret_offset(AccessibleText& text) {
  auto* ours = dynamic_cast<TextInterface*>(&text);
  if (!ours) return std::nullopt;
  return ours->caret();
}

support::Result<std::shared_ptr<AtspiAccessibility>> AtspiAccessibility::start(AtspiOptions options,
                                                                               std::shared_ptr<support::Clock> clock) {
  TRY_ASSIGN(std::string address, accessibility_bus(options, *clock));
  TRY(check_registry(address, options, *clock));
  std::lock_guard lock(atspi_lock());
  const int limit = static_cast<int>(options.call_limit.count());
  // Both limits: for a call, and for one that has to start the application's service first.
  atspi_set_timeout(limit, limit);
  const int status = atspi_init();
  if (status != 0 && status != 1) {
    return std::unexpected(fmt::format("accessibility is unavailable: libatspi could not connect (status {})", status));
  }
  stop_cache_signals();
  return std::shared_ptr<AtspiAccessibility>(new AtspiAccessibility(std::move(options), std::move(clock)));
}

std::unique_ptr<AutomationClient> AtspiAccessibility::connect() { return std::make_unique<Client>(); }

std::optional<std::uint32_t> AtspiAccessibility::foreground_process_id() {
  std::lock_guard lock(atspi_lock());
  GRef<AtspiAccessible> window = active_window();
  if (!window) return std::nullopt;
  ErrorSink error;
  const guint pid = atspi_accessible_get_process_id(window.ptr, error.out());
  if (error.failed() || pid == 0) return std::nullopt;
  return pid;
}

void AtspiAccessibility::announce_assistive_technology() {
  auto session = options_.env.get("DBUS_SESSION_BUS_ADDRESS");
  if (!session || session->empty()) return;
  auto bus = open_bus(*session, "D-Bus session bus");
  if (!bus) return;
  const support::SteadyTime deadline = clock_->now() + std::min(options_.call_limit, kNudgeLimit);
  ErrorSink error;
  // Read first: writing it also turns on the desktop's own accessibility setting, so it is
  // written only where it is off.
  GVariant* reply = call(*bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), *clock_, deadline, error);
  const bool answered = reply != nullptr;
  bool enabled = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(*bus);
  if (!answered) return;
  if (!enabled) {
    if (set_assistive_technology(true)) {
      turned_on_ = true;
      keep_status_note(true);
    }
  } else if (!turned_on_ && !options_.status_note.empty()) {
    std::error_code ignored;
    // On, and noted as ours: a run that ended without taking it back.
    if (std::filesystem::exists(options_.status_note, ignored)) turned_on_ = true;
  }
}

void AtspiAccessibility::withdraw_assistive_technology() {
  // The note stays when the bus did not take the change, so a later run tries again.
  if (turned_on_.exchange(false) && set_assistive_technology(false)) keep_status_note(false);
}

void AtspiAccessibility::keep_status_note(bool turned_on) {
  if (options_.status_note.empty()) return;
  std::error_code error;
  if (!turned_on) {
    std::filesystem::remove(options_.status_note, error);
    return;
  }
  std::filesystem::create_directories(options_.status_note.parent_path(), error);
  if (auto written = support::write_file_atomic(options_.status_note, "on\n"); !written) {
    support::log::warn(kLogTarget, fmt::format("[accessibility] the note of the announcement could not be kept "
                                               "at {}: {}",
                                               options_.status_note.string(), written.error().message()));
  }
}

bool AtspiAccessibility::set_assistive_technology(bool on) {
  auto session = options_.env.get("DBUS_SESSION_BUS_ADDRESS");
  if (!session || session->empty()) return false;
  auto bus = open_bus(*session, "D-Bus session bus");
  if (!bus) return false;
  const support::SteadyTime deadline = clock_->now() + std::min(options_.call_limit, kNudgeLimit);
  ErrorSink error;
  GVariant* reply =
      call(*bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
           g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)), *clock_,
           deadline, error);
  if (reply) g_variant_unref(reply);
  g_object_unref(*bus);
  return reply != nullptr;
}

void AtspiAccessibility::nudge_accessibility(std::uint32_t pid) {
  announce_assistive_technology();
  std::lock_guard lock(atspi_lock());
  const int limit = static_cast<int>(std::min(options_.call_limit, kNudgeLimit).count());
  atspi_set_timeout(limit, limit);
  struct Restore {
    int limit;
    ~Restore() { atspi_set_timeout(limit, limit); }
  } restore{static_cast<int>(options_.call_limit.count())};
  GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return;
  forget(desktop.ptr);
  const int applications = std::min(child_count(desktop.ptr), kMaxChildrenScanned);
  for (int a = 0; a < applications; ++a) {
    GRef<AtspiAccessible> application = child_at(desktop.ptr, a);
    if (!application) continue;
    ErrorSink error;
    if (atspi_accessible_get_process_id(application.ptr, error.out()) != pid || error.failed()) continue;
    // The answer is not needed; asking is what wakes the application.
    forget(application.ptr);
    GHashTable* attributes = atspi_accessible_get_attributes(application.ptr, error.out());
    if (attributes) g_hash_table_unref(attributes);
    return;
  }
}

std::shared_ptr<AccessibleElement> AtspiAccessibility::active_window_element() {
  std::lock_guard lock(atspi_lock());
  return wrap(active_window());
}

}  // namespace hesk::platform
