/*
 * Turns AT-SPI questions into blocking D-Bus method calls and their replies into plain C++ values.
 * The requests go through call(), which applies the time limit and drops the error, so a refusal,
 * a timeout and a reply of the wrong type look alike to callers: no answer, or false. Property
 * reads add a layer, property(), whose result still needs a type check. Object references in
 * replies pass through object_from(), which weeds out the ones that name nothing. After opening,
 * the only state that changes is the set of greeted applications, which has its own mutex.
 */
#include "platform/accessibility/linux/atspi_bus.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <fmt/format.h>

namespace hesk::platform::atspi {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
// The path an answer names when there is no object.
constexpr std::string_view kNullPath = "/org/a11y/atspi/null";

// Unrefs the reply when it goes out of scope.
struct Reply {
  // One owned reference, or null. Copying a Reply would unref the same value twice, so keep it
  // local to the method that made the call.
  GVariant* value;
  ~Reply() {
    if (value) g_variant_unref(value);
  }
  explicit operator bool() const { return value != nullptr; }
};

}  // namespace

// The "&" formats borrow both strings from `pair`, and ObjectRef copies them, so the result
// outlives the variant. The pair must already be of type "(so)".
std::optional<ObjectRef> object_from(GVariant* pair) {
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  g_variant_get(pair, "(&s&o)", &bus, &path);
  if (!bus || !path || !*bus || kNullPath == path) return std::nullopt;
  return ObjectRef{bus, path};
}

// Pairs that name no object are left out, so the result can be shorter than the array and its
// positions need not match child indexes.
std::vector<ObjectRef> objects_from(GVariant* array) {
  std::vector<ObjectRef> out;
  const gsize count = g_variant_n_children(array);
  out.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    // Each child comes with a reference of its own, released at the end of the round, after the
    // strings were copied.
    GVariant* pair = g_variant_get_child_value(array, i);
    if (auto object = object_from(pair)) out.push_back(std::move(*object));
    g_variant_unref(pair);
  }
  return out;
}

std::string text_from_reply(GVariant* reply) {
  const gchar* content = nullptr;
  g_variant_get(reply, "(&s)", &content);
  return std::string(content ? content : "");
}

// The type is checked here because a property arrives boxed in a variant, and the "(v)" asked of
// the reply fits any content.
std::optional<std::string> name_from_value(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

// The message-bus flag makes GDBus register with the bus daemon, which gives the connection the
// unique name that replies are sent to.
support::Result<GDBusConnection*> open_bus(const std::string& address, const char* what) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    // Copied before the error that owns the text is freed.
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("cannot reach the {} at {}: {}", what, address, message));
  }
  return bus;
}

support::Result<std::shared_ptr<AtspiBus>> AtspiBus::open(const std::string& address, std::chrono::milliseconds limit) {
  TRY_ASSIGN(GDBusConnection * connection, open_bus(address, "AT-SPI bus"));
  // The constructor is private, which rules out make_shared. The new object takes over the
  // connection's reference and gives it back in its destructor.
  return std::shared_ptr<AtspiBus>(new AtspiBus(connection, limit));
}

AtspiBus::~AtspiBus() { g_object_unref(connection_); }

ObjectRef AtspiBus::desktop() { return ObjectRef{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"}; }

// GDBus checks the reply against `reply_type` and reports a mismatch as an error, so callers can
// unpack a non-null reply with a fixed format.
GVariant* AtspiBus::call(const ObjectRef& object, const char* interface_name, const char* method, GVariant* parameters,
                         const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, object.bus.c_str(), object.path.c_str(), interface_name,
                                                method, parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(limit_.count()), nullptr, &error);
  if (error) g_error_free(error);
  return reply;
}

GVariant* AtspiBus::property(const ObjectRef& object, const char* interface_name, const char* name) {
  Reply reply{
      call(object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface_name, name), "(v)")};
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unboxing gives a new reference, so the value stays valid when `reply` is released on return.
  g_variant_get(reply.value, "(v)", &value);
  return value;
}

std::optional<int> AtspiBus::int_property(const ObjectRef& object, const char* interface_name, const char* name) {
  Reply value{property(object, interface_name, name)};
  if (!value || !g_variant_is_of_type(value.value, G_VARIANT_TYPE_INT32)) return std::nullopt;
  return g_variant_get_int32(value.value);
}

// A failed call gives nothing, while an object without children gives an empty vector.
std::optional<std::vector<ObjectRef>> AtspiBus::children(const ObjectRef& object) {
  Reply reply{call(object, kAccessible, "GetChildren", nullptr, "(a(so))")};
  if (!reply) return std::nullopt;
  Reply array{g_variant_get_child_value(reply.value, 0)};
  return objects_from(array.value);
}

std::optional<int> AtspiBus::child_count(const ObjectRef& object) {
  return int_property(object, kAccessible, "ChildCount");
}

// Nothing both when the call fails and when the application answers with the null object.
std::optional<ObjectRef> AtspiBus::child_at(const ObjectRef& object, int index) {
  Reply reply{call(object, kAccessible, "GetChildAtIndex", g_variant_new("(i)", index), "((so))")};
  if (!reply) return std::nullopt;
  Reply pair{g_variant_get_child_value(reply.value, 0)};
  return object_from(pair.value);
}

std::optional<ObjectRef> AtspiBus::parent(const ObjectRef& object) {
  Reply value{property(object, kAccessible, "Parent")};
  if (!value || !g_variant_is_of_type(value.value, G_VARIANT_TYPE("(so)"))) return std::nullopt;
  return object_from(value.value);
}

std::optional<int> AtspiBus::index_in_parent(const ObjectRef& object) {
  Reply reply{call(object, kAccessible, "GetIndexInParent", nullptr, "(i)")};
  if (!reply) return std::nullopt;
  // The application's number is passed on as it is, negative values included.
  gint index = -1;
  g_variant_get(reply.value, "(i)", &index);
  return index;
}

// The state set is an array of 32-bit words: state 40 is bit 8 of word 1. A state beyond the words
// sent counts as not held, while nothing means the call failed. `state` must not be negative.
std::optional<bool> AtspiBus::has_state(const ObjectRef& object, int state) {
  Reply reply{call(object, kAccessible, "GetState", nullptr, "(au)")};
  if (!reply) return std::nullopt;
  Reply words{g_variant_get_child_value(reply.value, 0)};
  gsize count = 0;
  // Points into `words`, which must stay alive until the bit is read.
  const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words.value, &count, sizeof(guint32)));
  const auto word = static_cast<gsize>(state / 32);
  return word < count && (bits[word] & (1u << (state % 32))) != 0;
}

std::optional<int> AtspiBus::role(const ObjectRef& object) {
  Reply reply{call(object, kAccessible, "GetRole", nullptr, "(u)")};
  if (!reply) return std::nullopt;
  guint32 role = 0;
  g_variant_get(reply.value, "(u)", &role);
  return static_cast<int>(role);
}

std::optional<std::string> AtspiBus::name(const ObjectRef& object) {
  Reply value{property(object, kAccessible, "Name")};
  if (!value) return std::nullopt;
  return name_from_value(value.value);
}

// Put to the bus daemon, not the application, so only the bus name matters and the object's path
// plays no part.
std::optional<std::uint32_t> AtspiBus::process_id(const ObjectRef& object) {
  Reply reply{call(ObjectRef{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                   "GetConnectionUnixProcessID", g_variant_new("(s)", object.bus.c_str()), "(u)")};
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.value, "(u)", &pid);
  if (pid == 0) return std::nullopt;
  return pid;
}

// A failed call also gives false, so false does not prove that the interface is missing.
bool AtspiBus::has_interface(const ObjectRef& object, std::string_view interface_name) {
  Reply reply{call(object, kAccessible, "GetInterfaces", nullptr, "(as)")};
  if (!reply) return false;
  Reply names{g_variant_get_child_value(reply.value, 0)};
  const gsize count = g_variant_n_children(names.value);
  for (gsize i = 0; i < count; ++i) {
    const gchar* name = nullptr;
    g_variant_get_child(names.value, i, "&s", &name);
    if (name && interface_name == name) return true;
  }
  return false;
}

std::optional<ObjectRef> AtspiBus::first_with_state(const ObjectRef& root, int state) {
  // The match rule: these states all held, and nothing asked of attributes, roles or interfaces.
  guint32 words[2] = {0, 0};
  // Two words hold states 0 to 63, and a larger number would write past the array. State 40 sets
  // words[1] to 256.
  words[state / 32] |= 1u << (state % 32);
  GVariantBuilder states;
  g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
  // The rule carries signed integers; the cast keeps the bit pattern, so bit 31 goes out as a
  // negative number.
  for (guint32 word : words) g_variant_builder_add(&states, "i", static_cast<gint32>(word));
  // g_variant_new() uses up the builder, and a null stands for an empty array.
  GVariant* rule =
      g_variant_new("(aiia{ss}iaiiasib)", &states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                    nullptr, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
  // Asks for at most one match, in canonical order, so the application need not list the rest.
  Reply reply{call(root, kCollection, "GetMatches",
                   g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                                 static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL), 1, TRUE),
                   "(a(so))")};
  if (!reply) return std::nullopt;
  Reply array{g_variant_get_child_value(reply.value, 0)};
  auto found = objects_from(array.value);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

void AtspiBus::ask_attributes(const ObjectRef& object) {
  // Held only to be released; the call still waits for the answer or the limit.
  Reply ignored{call(object, kAccessible, "GetAttributes", nullptr, "(a{ss})")};
}

void AtspiBus::greet(const ObjectRef& application) {
  {
    std::lock_guard lock(greeted_mutex_);
    // The name is recorded before the call, so a greeting that fails is not repeated on this
    // connection. The lock ends before the call, so a slow application does not hold up the
    // greeting of others.
    if (!greeted_.insert(application.bus).second) return;
  }
  Reply ignored{call(application, "org.a11y.atspi.Application", "GetApplicationBusAddress", nullptr, "(s)")};
}

// An empty string is a real answer, a field without text; nothing means the call failed.
std::optional<std::string> AtspiBus::text(const ObjectRef& object, int start, int end) {
  Reply reply{call(object, kText, "GetText", g_variant_new("(ii)", start, end), "(s)")};
  if (!reply) return std::nullopt;
  return text_from_reply(reply.value);
}

std::optional<int> AtspiBus::character_count(const ObjectRef& object) {
  return int_property(object, kText, "CharacterCount");
}

std::optional<int> AtspiBus::caret_offset(const ObjectRef& object) {
  return int_property(object, kText, "CaretOffset");
}

std::optional<int> AtspiBus::selection_count(const ObjectRef& object) {
  Reply reply{call(object, kText, "GetNSelections", nullptr, "(i)")};
  if (!reply) return std::nullopt;
  gint count = 0;
  g_variant_get(reply.value, "(i)", &count);
  return count;
}

std::optional<std::pair<int, int>> AtspiBus::selection(const ObjectRef& object, int index) {
  Reply reply{call(object, kText, "GetSelection", g_variant_new("(i)", index), "(ii)")};
  if (!reply) return std::nullopt;
  gint start = 0;
  gint end = 0;
  g_variant_get(reply.value, "(ii)", &start, &end);
  return std::pair<int, int>(start, end);
}

// True only when the application says it did it; a failed call and a refusal both give false.
// `index` names an existing selection, whereas add_selection() makes a new one.
bool AtspiBus::set_selection(const ObjectRef& object, int index, int start, int end) {
  Reply reply{call(object, kText, "SetSelection", g_variant_new("(iii)", index, start, end), "(b)")};
  if (!reply) return false;
  gboolean done = FALSE;
  g_variant_get(reply.value, "(b)", &done);
  return done;
}

bool AtspiBus::add_selection(const ObjectRef& object, int start, int end) {
  Reply reply{call(object, kText, "AddSelection", g_variant_new("(ii)", start, end), "(b)")};
  if (!reply) return false;
  gboolean done = FALSE;
  g_variant_get(reply.value, "(b)", &done);
  return done;
}

}  // namespace hesk::platform::atspi
