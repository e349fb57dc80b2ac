#pragma once
// The AT-SPI2 calls the backend makes, as plain method calls on a D-Bus connection of its own
// (GDBus, which is thread-safe and waits for its answers on its own thread).
//
// libatspi is not used for them: its blocking calls read the answer off a connection that the
// process's main loop also watches, so while a GTK main loop runs on another thread that thread
// now and then takes the answer first and the call waits out its whole limit. Reads made on the
// accessibility worker while the shell's main loop ran came back absent that way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/base/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace hesk::platform::atspi {

// An accessible object: the bus name of its application and its object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// The readers of what other programs answer, apart from the calls. An object named by a pair of
// type "(so)": none for an empty bus name or the null path. Every object an array of them names.
// The text of a GetText reply of type "(s)". The name in a Name property's value: none unless it
// is a string.
std::optional<ObjectRef> object_from(GVariant* pair);
std::vector<ObjectRef> objects_from(GVariant* array);
std::string text_from_reply(GVariant* reply);
std::optional<std::string> name_from_value(GVariant* value);

// A private D-Bus connection to the message bus at `address`; the caller unrefs it. `what`
// names the bus in the error.
support::Result<GDBusConnection*> open_bus(const std::string& address, const char* what);

class AtspiBus {
 public:
  // Connects to the accessibility bus at `address`; every call waits at most `limit`.
  static support::Result<std::shared_ptr<AtspiBus>> open(const std::string& address, std::chrono::milliseconds limit);
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  // The registry's root: its children are the applications.
  static ObjectRef desktop();

  // Each is one call (two for the process id); nothing on error or past the limit.
  std::optional<std::vector<ObjectRef>> children(const ObjectRef& object);
  std::optional<int> child_count(const ObjectRef& object);
  std::optional<ObjectRef> child_at(const ObjectRef& object, int index);
  std::optional<ObjectRef> parent(const ObjectRef& object);
  std::optional<int> index_in_parent(const ObjectRef& object);
  // Whether the object's state set holds `state` (an AtspiStateType).
  std::optional<bool> has_state(const ObjectRef& object, int state);
  std::optional<int> role(const ObjectRef& object);
  std::optional<std::string> name(const ObjectRef& object);
  std::optional<std::uint32_t> process_id(const ObjectRef& object);
  // Whether the object offers the interface (such as "org.a11y.atspi.Text").
  bool has_interface(const ObjectRef& object, std::string_view interface_name);
  // The first descendant of `root` in tree order whose state set holds `state`, through the
  // application's collection interface. Nothing when there is none or the interface is missing.
  std::optional<ObjectRef> first_with_state(const ObjectRef& root, int state);
  // Asks for the object's attributes and drops the answer.
  void ask_attributes(const ObjectRef& object);
  // The first time an application is met, asks it for its own bus address (and drops the
  // answer), as the desktop's accessibility library does: a browser tells its windows' states
  // (which one is active) only to a client that has asked.
  void greet(const ObjectRef& application);

  // The text interface; offsets in characters, `end` -1 for the end of the text.
  std::optional<std::string> text(const ObjectRef& object, int start, int end);
  std::optional<int> character_count(const ObjectRef& object);
  std::optional<int> caret_offset(const ObjectRef& object);
  std::optional<int> selection_count(const ObjectRef& object);
  std::optional<std::pair<int, int>> selection(const ObjectRef& object, int index);
  bool set_selection(const ObjectRef& object, int index, int start, int end);
  bool add_selection(const ObjectRef& object, int start, int end);

 private:
  AtspiBus(GDBusConnection* connection, std::chrono::milliseconds limit) : connection_(connection), limit_(limit) {}
  // The reply (owned by the caller), or null. `parameters` is consumed when floating.
  GVariant* call(const ObjectRef& object, const char* interface_name, const char* method, GVariant* parameters,
                 const char* reply_type);
  // The property's value (owned by the caller), or null.
  GVariant* property(const ObjectRef& object, const char* interface_name, const char* name);
  std::optional<int> int_property(const ObjectRef& object, const char* interface_name, const char* name);

  GDBusConnection* connection_;
  std::chrono::milliseconds limit_;
  std::mutex greeted_mutex_;
  std::set<std::string> greeted_;
};

}  // namespace hesk::platform::atspi
