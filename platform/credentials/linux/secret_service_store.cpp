/*
 * Reads, writes and deletes named secrets through libsecret, in the user's default keyring
 * collection. connect() finds a bus address, opens a session with a service subclass that refuses
 * prompts, and hands that service to the store. After that get, set and remove share one path:
 * check the input, take the lock, start a CallDeadline, fetch the unlocked default collection,
 * then act on its entries. The deadline's cancellable goes into the blocking libsecret calls, and
 * its failure() turns their errors into sentences. Small owner structs release the GLib references
 * on early returns.
 */
#include "platform/credentials/linux/secret_service_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "support/base/utf8.h"

// A Secret Service whose prompts all fail: libsecret asks the service to show a prompt whenever a
// collection must be unlocked or created, and that would put a password dialog in front of the
// user from whatever thread made the call.
G_BEGIN_DECLS
#define TOLVANE_TYPE_QUIET_SECRET_SERVICE (tolvane_quiet_secret_service_get_type())
G_DECLARE_FINAL_TYPE(TolvaneQuietSecretService, tolvane_quiet_secret_service, TOLVANE, QUIET_SECRET_SERVICE,
                     SecretService)
G_END_DECLS

struct _TolvaneQuietSecretService {
  // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
  // parent.
  SecretService parent;
};

// Generates the get_type function and refers to the class_init and init functions below by their
// exact names.
G_DEFINE_TYPE(TolvaneQuietSecretService, tolvane_quiet_secret_service, SECRET_TYPE_SERVICE)

namespace {

// An error domain of its own lets failure() tell a refused prompt from an error reported by the
// service.
GQuark refused_prompt_quark() { return g_quark_from_static_string("tolvane-credential-prompt-refused"); }

GVariant* refuse_prompt_sync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*, GError** error) {
  g_set_error_literal(error, refused_prompt_quark(), 1, hesk::platform::secret::kLockedText);
  return nullptr;
}

// The error is delivered through the task, so the caller's callback still runs and collects it
// with refuse_prompt_finish. The unref drops only this function's reference; the task stays alive
// until it has called back.
void refuse_prompt_async(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable* cancellable,
                         GAsyncReadyCallback callback, gpointer user_data) {
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  g_task_return_new_error(task, refused_prompt_quark(), 1, "%s", hesk::platform::secret::kLockedText);
  g_object_unref(task);
}

// The task holds only an error, so this yields null and moves the error to the caller.
GVariant* refuse_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

}  // namespace

// Both the blocking and the async route are replaced; leaving either at its default would let a
// dialog through on that route.
static void tolvane_quiet_secret_service_class_init(TolvaneQuietSecretServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = refuse_prompt_sync;
  service->prompt_async = refuse_prompt_async;
  service->prompt_finish = refuse_prompt_finish;
}

static void tolvane_quiet_secret_service_init(TolvaneQuietSecretService*) {}

namespace hesk::platform::secret {

// Owns the service reference. The pointer stays null when opening fails, and the destructor allows
// for that.
struct SecretServiceStore::Handles {
  SecretService* service = nullptr;
  ~Handles() {
    if (service) g_object_unref(service);
  }
};

namespace {

// Built once and shared, since libsecret gets its address on each call. The zeroed rest of the
// attribute array marks its end. Without flags the schema name takes part in matching, so entries
// of another schema with the same attribute are not found.
const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kNameAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return value;
}

// A cancellable that the clock cancels at the call's deadline.
class CallDeadline {
 public:
  // The timer captures the bare cancellable and not this object, so it depends on nothing but the
  // reference that the destructor releases last.
  explicit CallDeadline(support::Clock& clock) : cancellable_(g_cancellable_new()) {
    GCancellable* cancellable = cancellable_;
    timer_ = clock.schedule(clock.now() + SecretServiceStore::kCallDeadline,
                            [cancellable] { g_cancellable_cancel(cancellable); });
  }
  ~CallDeadline() {
    timer_.cancel();  // waits for a cancel in flight, so the cancellable outlives it
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* get() const { return cancellable_; }

  // The sentence for a failed call, taking (and freeing) its error.
  std::string failure(GError* error, const std::string& fallback = "the call failed") const {
    // Cancellation is tested first because the error libsecret then gives says only that the call
    // was cancelled; with the 10 second limit the text becomes "no answer within 10 s". A refused
    // prompt and a locked error share one sentence. The error is freed here, so callers must read
    // what they need from it beforehand.
    std::string text;
    if (g_cancellable_is_cancelled(cancellable_)) {
      text = fmt::format("credential store: no answer within {} s", SecretServiceStore::kCallDeadline.count());
    } else if (error && (error->domain == refused_prompt_quark() ||
                         g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))) {
      text = kLockedText;
    } else {
      text = fmt::format("credential store: {}", error ? error->message : fallback);
    }
    if (error) g_error_free(error);
    return text;
  }

 private:
  GCancellable* cancellable_;
  support::TimerHandle timer_;
};

// Owns one GObject reference, so the returns hidden in the TRY macros release it. A copy would
// release the same reference twice.
template <class T>
struct Unref {
  T* object = nullptr;
  ~Unref() {
    if (object) g_object_unref(object);
  }
};

// Frees the list nodes and drops the reference each node holds; a null list is simply empty.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The lookup table for one name, used alike for searching and creating, so that set, get and
// remove agree on which entry they mean.
struct Attributes {
  GHashTable* table = nullptr;
  explicit Attributes(const std::string& name)
      : table(secret_attributes_build(&schema(), kNameAttribute, name.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
};

// The unlocked default collection; never prompts to unlock or create it.
support::Result<SecretCollection*> default_collection(SecretService* service, const CallDeadline& deadline) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, deadline.get(), &error);
  // Null without an error means that no collection carries the default alias; null with one means
  // that the lookup failed.
  if (!collection) {
    if (!error) return std::unexpected(std::string("credential store: there is no default keyring"));
    return std::unexpected(deadline.failure(error));
  }
  // Checked before any entry is used, so a locked keyring is reported at once. The reference is
  // dropped here because the caller receives the collection only on success.
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return std::unexpected(std::string(kLockedText));
  }
  return collection;
}

// This program's entries for `name` in `collection`.
support::Result<GList*> find(SecretCollection* collection, const std::string& name, SecretSearchFlags flags,
                             const CallDeadline& deadline) {
  Attributes attributes(name);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL asks for every match instead of just one, which remove() needs to clear
  // duplicates. No unlock flag is passed. On success the caller owns the list, and null means no
  // match.
  GList* items =
      secret_collection_search_sync(collection, &schema(), attributes.table,
                                    static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), deadline.get(), &error);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(deadline.failure(error));
  }
  return items;
}

// The variable wins when it is set and not empty. Otherwise a runtime directory of /run/user/1000
// gives unix:path=/run/user/1000/bus, but only if a socket exists there.
std::optional<std::string> bus_address(const support::Env& env) {
  if (auto address = env.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  // Where a systemd user session puts the bus when the variable is not set.
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    struct stat info {};
    const std::string socket = *runtime + "/bus";
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::unique_ptr<Handles> handles, std::shared_ptr<support::Clock> clock)
    : handles_(std::move(handles)), clock_(std::move(clock)) {}

SecretServiceStore::~SecretServiceStore() = default;

support::Result<std::shared_ptr<SecretServiceStore>> SecretServiceStore::connect(
    const support::Env& env, std::shared_ptr<support::Clock> clock) {
  const std::optional<std::string> address = bus_address(env);
  if (!address) return std::unexpected(std::string("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
  auto handles = std::make_unique<Handles>();
  CallDeadline deadline(*clock);
  GError* error = nullptr;
  // libsecret reaches the bus through the process's shared session connection, which GLib opens
  // from the process environment; `env` is that environment.
  handles->service = secret_service_open_sync(TOLVANE_TYPE_QUIET_SECRET_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                              deadline.get(), &error);
  if (!handles->service) {
    // The domain is read before failure() frees the error.
    const bool no_bus = error && error->domain == G_IO_ERROR;
    std::string reason = deadline.failure(error);
    if (no_bus) return std::unexpected(fmt::format("no session bus at {} ({})", *address, reason));
    return std::unexpected(fmt::format("no Secret Service on the session bus ({})", reason));
  }
  // The constructor is private, so make_shared cannot reach it. The clock moves into the store
  // while the deadline still exists; the returned store keeps it alive until the deadline is gone.
  return std::shared_ptr<SecretServiceStore>(new SecretServiceStore(std::move(handles), std::move(clock)));
}

support::Result<std::optional<std::string>> SecretServiceStore::get(const std::string& name) {
  TRY(check_credential_name(name));
  // Locked before the deadline starts, so time spent waiting for another call does not count
  // against this one. The lock is released last, after the collection, the items and the timer.
  auto handles = handles_.lock();
  CallDeadline deadline(*clock_);
  TRY_ASSIGN(SecretCollection * raw_collection, default_collection((*handles)->service, deadline));
  Unref<SecretCollection> collection{raw_collection};
  TRY_ASSIGN(GList * raw_items, find(collection.object, name, SECRET_SEARCH_LOAD_SECRETS, deadline));
  ItemList items{raw_items};
  if (!items.items) return std::optional<std::string>();
  SecretItem* item = SECRET_ITEM(items.items->data);
  // An item has its own locked state, apart from the collection's check.
  if (secret_item_get_locked(item)) return std::unexpected(std::string(kLockedText));
  SecretValue* secret = secret_item_get_secret(item);
  // The search was asked to load secrets, but an item can still come back without one; it is then
  // loaded explicitly under the same deadline.
  if (!secret) {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, deadline.get(), &error)) return std::unexpected(deadline.failure(error));
    secret = secret_item_get_secret(item);
    if (!secret) return std::unexpected(fmt::format("credential store: the entry for {} has no value", name));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  // Built from the length and not from a terminator, so NUL bytes inside the value survive.
  std::string value(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(secret);
  // Another program may have written the entry; it is refused rather than handed on mangled.
  TRY(check_credential_value(name, value));
  return std::optional<std::string>(std::move(value));
}

support::Result<void> SecretServiceStore::set(const std::string& name, const std::string& value) {
  TRY(check_credential_name(name));
  TRY(check_credential_value(name, value));
  auto handles = handles_.lock();
  CallDeadline deadline(*clock_);
  TRY_ASSIGN(SecretCollection * raw_collection, default_collection((*handles)->service, deadline));
  Unref<SecretCollection> collection{raw_collection};
  Attributes attributes(name);
  // The explicit length keeps embedded NUL bytes, and the value holds its own copy of the text.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  const std::string label = fmt::format("Tolvane: {}", name);
  GError* error = nullptr;
  // With the replace flag an entry with the same attributes is overwritten; without it a second
  // set would leave two entries for one name.
  SecretItem* item = secret_item_create_sync(collection.object, &schema(), attributes.table, label.c_str(), secret,
                                             SECRET_ITEM_CREATE_REPLACE, deadline.get(), &error);
  secret_value_unref(secret);
  if (!item) return std::unexpected(deadline.failure(error));
  g_object_unref(item);
  return {};
}

support::Result<void> SecretServiceStore::remove(const std::string& name) {
  TRY(check_credential_name(name));
  auto handles = handles_.lock();
  CallDeadline deadline(*clock_);
  TRY_ASSIGN(SecretCollection * raw_collection, default_collection((*handles)->service, deadline));
  Unref<SecretCollection> collection{raw_collection};
  TRY_ASSIGN(GList * raw_items, find(collection.object, name, SECRET_SEARCH_NONE, deadline));
  ItemList items{raw_items};
  // An empty list skips the loop, which is why removing an unknown name succeeds. If a delete
  // fails, the entries deleted before it stay deleted.
  for (GList* at = items.items; at; at = at->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(at->data), deadline.get(), &error)) {
      return std::unexpected(deadline.failure(error));
    }
  }
  return {};
}

}  // namespace hesk::platform::secret
