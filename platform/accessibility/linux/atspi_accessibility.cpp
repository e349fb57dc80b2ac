#include "platform/accessibility/linux/atspi_accessibility.h"

#include "platform/accessibility/linux/atspi_bus.h"
#include "platform/accessibility/linux/toolkit_setting.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::platform {

namespace {

using atspi::AtspiBus;
using atspi::ObjectRef;

constexpr std::string_view kLogTarget = "platform::accessibility";

// How many elements the fallback search for the focused element looks at, for windows whose
// collection query is missing or finds nothing.
constexpr int kMaxFocusSearch = 2048;
// Top-level windows looked at per application, and applications per desktop.
constexpr std::size_t kMaxChildrenScanned = 256;
// A nudge waits no longer than this for any one answer: the answer is not needed, the question
// is what wakes the application, and a hung one must not hold up the start of a recording.
constexpr std::chrono::milliseconds kNudgeLimit{200};
// The status note's line: whether the desktop's switch had no value of the user's before.
constexpr std::string_view kNoteSettingAbsent = "on, setting absent";
constexpr std::string_view kNoteSettingKept = "on";

// Byte offsets into UTF-8 text and the character offsets AT-SPI counts in.
std::size_t characters_before(const std::string& text, std::size_t byte) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The children of `parent`, in one call where the application answers it, else one at a time.
std::vector<ObjectRef> children_of(AtspiBus& bus, const ObjectRef& parent) {
  if (auto all = bus.children(parent)) {
    if (all->size() > kMaxChildrenScanned) all->resize(kMaxChildrenScanned);
    return std::move(*all);
  }
  std::vector<ObjectRef> out;
  const int count = std::min(bus.child_count(parent).value_or(0), static_cast<int>(kMaxChildrenScanned));
  for (int i = 0; i < count; ++i) {
    if (auto child = bus.child_at(parent, i)) out.push_back(std::move(*child));
  }
  return out;
}

// The application's window the window manager has in front: the one active on the bus, else the
// one of the same title, else its only window. None when it has several and none matches.
std::optional<ObjectRef> window_of(AtspiBus& bus, const ObjectRef& application, const ForegroundWindow& front) {
  const std::vector<ObjectRef> windows = children_of(bus, application);
  for (const ObjectRef& window : windows) {
    if (bus.has_state(window, ATSPI_STATE_ACTIVE).value_or(false)) return window;
  }
  if (!front.title.empty()) {
    for (const ObjectRef& window : windows) {
      if (bus.name(window) == front.title) return window;
    }
  }
  if (windows.size() == 1) return windows.front();
  return std::nullopt;
}

// The top-level window in front. Where the window manager names its process, that
// application's window, or none when the application is not on the bus (never another
// application's window); else the first window active on the bus.
std::optional<ObjectRef> active_window(AtspiBus& bus, ForegroundWindowSource* windows) {
  const std::optional<ForegroundWindow> front = windows ? windows->foreground_window() : std::nullopt;
  const bool named = front && front->process_id;
  for (const ObjectRef& application : children_of(bus, AtspiBus::desktop())) {
    if (named && bus.process_id(application) != front->process_id) continue;
    bus.greet(application);
    if (named) return window_of(bus, application, *front);
    for (const ObjectRef& window : children_of(bus, application)) {
      if (bus.has_state(window, ATSPI_STATE_ACTIVE).value_or(false)) return window;
    }
  }
  return std::nullopt;
}

std::optional<ObjectRef> focused_by_walk(AtspiBus& bus, const ObjectRef& root, int& budget) {
  const int count = bus.child_count(root).value_or(0);
  for (int i = 0; i < count && budget > 0; ++i) {
    --budget;
    auto child = bus.child_at(root, i);
    if (!child) continue;
    if (bus.has_state(*child, ATSPI_STATE_FOCUSED).value_or(false)) return child;
    if (auto deeper = focused_by_walk(bus, *child, budget)) return deeper;
  }
  return std::nullopt;
}

class TextSpan final : public AccessibleTextRange {
 public:
  // `end` -1: to the end of the text.
  TextSpan(std::shared_ptr<AtspiBus> bus, ObjectRef object, int start, int end)
      : bus_(std::move(bus)), object_(std::move(object)), start_(start), end_(end) {}

  std::optional<std::string> text() override { return bus_->text(object_, start_, end_); }

  std::shared_ptr<AccessibleTextRange> find_text(std::string_view needle) override {
    if (needle.empty()) return nullptr;
    auto mine = text();
    if (!mine) return nullptr;
    const std::size_t at = mine->find(needle);
    if (at == std::string::npos) return nullptr;
    const int first = start_ + static_cast<int>(characters_before(*mine, at));
    const int length = static_cast<int>(characters_before(std::string(needle), needle.size()));
    return std::make_shared<TextSpan>(bus_, object_, first, first + length);
  }

  bool select() override {
    int end = end_;
    if (end < 0) {
      auto count = bus_->character_count(object_);
      if (!count) return false;
      end = *count;
    }
    auto existing = bus_->selection_count(object_);
    if (!existing) return false;
    return *existing > 0 ? bus_->set_selection(object_, 0, start_, end) : bus_->add_selection(object_, start_, end);
  }

 private:
  std::shared_ptr<AtspiBus> bus_;
  ObjectRef object_;
  int start_;
  int end_;
};

class TextInterface final : public AccessibleText {
 public:
  TextInterface(std::shared_ptr<AtspiBus> bus, ObjectRef object) : bus_(std::move(bus)), object_(std::move(object)) {}

  std::shared_ptr<AccessibleTextRange> document_range() override {
    return std::make_shared<TextSpan>(bus_, object_, 0, -1);
  }

  std::optional<std::vector<std::shared_ptr<AccessibleTextRange>>> selection() override {
    auto count = bus_->selection_count(object_);
    if (!count) return std::nullopt;
    std::vector<std::shared_ptr<AccessibleTextRange>> out;
    for (int i = 0; i < *count; ++i) {
      auto range = bus_->selection(object_, i);
      if (!range) return std::nullopt;
      if (range->second > range->first) {
        out.push_back(std::make_shared<TextSpan>(bus_, object_, range->first, range->second));
      }
    }
    return out;
  }

  std::optional<std::int32_t> caret() {
    auto offset = bus_->caret_offset(object_);
    if (!offset || *offset < 0) return std::nullopt;
    return *offset;
  }

 private:
  std::shared_ptr<AtspiBus> bus_;
  ObjectRef object_;
};

class Element final : public AccessibleElement {
 public:
  Element(std::shared_ptr<AtspiBus> bus, ObjectRef object) : bus_(std::move(bus)), object_(std::move(object)) {}

  const ObjectRef& object() const { return object_; }

  std::optional<std::uint32_t> process_id() override { return bus_->process_id(object_); }

  std::optional<bool> is_password() override {
    auto role = bus_->role(object_);
    if (!role) return std::nullopt;
    return *role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::optional<std::string> name() override { return bus_->name(object_); }

  std::optional<std::int32_t> control_type() override {
    auto role = bus_->role(object_);
    if (!role) return std::nullopt;
    return control_type_for_role(*role);
  }

  // AT-SPI's value interface holds numbers (sliders, spin buttons), never a field's text, so
  // text comes through the text interface only.
  std::optional<std::string> value() override { return std::nullopt; }

  std::shared_ptr<AccessibleText> text() override {
    // A password field's text is never handed out, whatever the application exposes.
    auto role = bus_->role(object_);
    if (!role || *role == ATSPI_ROLE_PASSWORD_TEXT) return nullptr;
    if (!bus_->has_interface(object_, "org.a11y.atspi.Text")) return nullptr;
    return std::make_shared<TextInterface>(bus_, object_);
  }

 private:
  std::shared_ptr<AtspiBus> bus_;
  ObjectRef object_;
};

std::shared_ptr<AccessibleElement> wrap(const std::shared_ptr<AtspiBus>& bus, std::optional<ObjectRef> object) {
  if (!object) return nullptr;
  return std::make_shared<Element>(bus, std::move(*object));
}

class Walker final : public AccessibleTreeWalker {
 public:
  explicit Walker(std::shared_ptr<AtspiBus> bus) : bus_(std::move(bus)) {}

  std::shared_ptr<AccessibleElement> first_child(AccessibleElement& parent) override {
    auto* element = dynamic_cast<Element*>(&parent);
    if (!element) return nullptr;
    if (bus_->child_count(element->object()).value_or(0) <= 0) return nullptr;
    return wrap(bus_, bus_->child_at(element->object(), 0));
  }

  std::shared_ptr<AccessibleElement> next_sibling(AccessibleElement& current) override {
    auto* element = dynamic_cast<Element*>(&current);
    if (!element) return nullptr;
    auto parent = bus_->parent(element->object());
    if (!parent) return nullptr;
    const auto index = bus_->index_in_parent(element->object());
    if (!index || *index < 0) return nullptr;
    if (*index + 1 >= bus_->child_count(*parent).value_or(0)) return nullptr;
    return wrap(bus_, bus_->child_at(*parent, *index + 1));
  }

 private:
  std::shared_ptr<AtspiBus> bus_;
};

class Client final : public AutomationClient {
 public:
  Client(std::shared_ptr<AtspiBus> bus, std::shared_ptr<ForegroundWindowSource> windows)
      : bus_(std::move(bus)), windows_(std::move(windows)) {}

  std::shared_ptr<AccessibleElement> focused_element() override {
    auto window = active_window(*bus_, windows_.get());
    if (!window) return nullptr;
    if (bus_->has_state(*window, ATSPI_STATE_FOCUSED).value_or(false)) return wrap(bus_, std::move(window));
    auto found = bus_->first_with_state(*window, ATSPI_STATE_FOCUSED);
    // No collection interface, or no focused element in its answer: the window is walked, in
    // case the application's collection search is less complete than its state answers.
    if (!found) {
      int budget = kMaxFocusSearch;
      found = focused_by_walk(*bus_, *window, budget);
    }
    return wrap(bus_, std::move(found));
  }

  std::unique_ptr<AccessibleTreeWalker> tree_walker() override { return std::make_unique<Walker>(bus_); }

  std::shared_ptr<AccessibleElement> foreground_window() override {
    return wrap(bus_, active_window(*bus_, windows_.get()));
  }

 private:
  std::shared_ptr<AtspiBus> bus_;
  std::shared_ptr<ForegroundWindowSource> windows_;
};

using atspi::open_bus;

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
  std::string message() const { return error ? error->message : "unknown error"; }
};

// One method call, bounded by what is left until `deadline`.
GVariant* call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
               const char* method, GVariant* parameters, const support::Clock& clock, support::SteadyTime deadline,
               ErrorSink& error) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
  const int timeout = static_cast<int>(std::max<long long>(left, 1));
  return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, error.out());
}

// The accessibility bus's address, as the applications find it.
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
  TRY_ASSIGN(std::shared_ptr<atspi::AtspiBus> bus, atspi::AtspiBus::open(address, options.call_limit));
  TRY_ASSIGN(std::shared_ptr<atspi::AtspiBus> nudge_bus,
             atspi::AtspiBus::open(address, std::min(options.call_limit, kNudgeLimit)));
  return std::shared_ptr<AtspiAccessibility>(
      new AtspiAccessibility(std::move(options), std::move(clock), std::move(bus), std::move(nudge_bus)));
}

AtspiAccessibility::AtspiAccessibility(AtspiOptions options, std::shared_ptr<support::Clock> clock,
                                       std::shared_ptr<atspi::AtspiBus> bus, std::shared_ptr<atspi::AtspiBus> nudge_bus)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      bus_(std::move(bus)),
      nudge_bus_(std::move(nudge_bus)),
      setting_(ToolkitSetting::open()) {}

AtspiAccessibility::~AtspiAccessibility() = default;

std::unique_ptr<AutomationClient> AtspiAccessibility::connect() {
  return std::make_unique<Client>(bus_, options_.windows);
}

bool AtspiAccessibility::reachable() { return bus_->child_count(AtspiBus::desktop()).has_value(); }

std::optional<std::uint32_t> AtspiAccessibility::foreground_process_id() {
  if (options_.windows) {
    if (auto front = options_.windows->foreground_window(); front && front->process_id) return front->process_id;
  }
  auto window = active_window(*bus_, nullptr);
  if (!window) return std::nullopt;
  return bus_->process_id(*window);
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
    // Read before the bus writes it: whether the user ever set the desktop's switch.
    const bool never_set = setting_absent();
    expect_own_setting();
    if (set_assistive_technology(true)) {
      setting_was_absent_ = never_set;
      turned_on_ = true;
      keep_status_note(true);
    }
  } else if (!turned_on_ && !options_.status_note.empty()) {
    // On, and noted as ours: a run that ended without taking it back.
    std::ifstream note(options_.status_note);
    std::string line;
    if (note && std::getline(note, line)) {
      setting_was_absent_ = line == kNoteSettingAbsent;
      turned_on_ = true;
    }
  }
}

void AtspiAccessibility::withdraw_assistive_technology() {
  if (!turned_on_.exchange(false)) return;
  // A switch the user wrote while the program ran holds the user's value now: it is left as it is.
  if (!setting_still_ours()) {
    support::log::info(kLogTarget,
                       "[accessibility] the desktop's switch was changed while the program ran; left "
                       "as it is");
    keep_status_note(false);
    return;
  }
  // Turning the status off would write the desktop's switch as false; where the user never set
  // it, its value is taken away instead, and the bus turns off as it follows.
  if (setting_was_absent_ && reset_setting()) {
    keep_status_note(false);
    return;
  }
  // The note stays when the bus did not take the change, so a later run tries again.
  if (set_assistive_technology(false)) keep_status_note(false);
}

bool AtspiAccessibility::setting_absent() {
  std::lock_guard lock(setting_mutex_);
  return setting_ && setting_->absent();
}

void AtspiAccessibility::expect_own_setting() {
  std::lock_guard lock(setting_mutex_);
  if (setting_) setting_->expect_own_change();
}

bool AtspiAccessibility::setting_still_ours() {
  std::lock_guard lock(setting_mutex_);
  return !setting_ || setting_->still_ours();
}

bool AtspiAccessibility::reset_setting() {
  std::lock_guard lock(setting_mutex_);
  if (!setting_) return false;
  setting_->reset();
  return true;
}

void AtspiAccessibility::keep_status_note(bool turned_on) {
  if (options_.status_note.empty()) return;
  std::error_code error;
  if (!turned_on) {
    std::filesystem::remove(options_.status_note, error);
    return;
  }
  std::filesystem::create_directories(options_.status_note.parent_path(), error);
  const std::string note = std::string(setting_was_absent_ ? kNoteSettingAbsent : kNoteSettingKept) + "\n";
  if (auto written = support::write_file_atomic(options_.status_note, note); !written) {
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
  for (const ObjectRef& application : children_of(*nudge_bus_, AtspiBus::desktop())) {
    if (nudge_bus_->process_id(application) != pid) continue;
    // The answer is not needed; asking is what wakes the application.
    nudge_bus_->ask_attributes(application);
    return;
  }
}

std::shared_ptr<AccessibleElement> AtspiAccessibility::active_window_element() {
  return wrap(bus_, active_window(*bus_, options_.windows.get()));
}

}  // namespace hesk::platform
