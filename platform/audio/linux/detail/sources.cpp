/*
 * Asks the server about its sinks and sources and turns the callback-based answers into plain
 * results. Each lookup passes query() a lambda that starts the request; query() holds the loop
 * lock, waits for the reply and returns it. The callbacks fill a Reply on query()'s stack with
 * copies, since the library's info structures last no longer than the callback, and then signal
 * the waiter. A named entity the server does not know gives an empty optional, not an error.
 */
#include "platform/audio/linux/detail/sources.h"

#include <pulse/introspect.h>

#include <fmt/format.h>

#include "support/base/catch_all.h"

namespace hesk::platform::pulse::detail {
namespace {

template <class T>
struct Reply {
  Connection* connection = nullptr;
  T value{};
  bool missing = false;  // the server said there is no such entity
};

SourceSnapshot snapshot(const pa_source_info& info) {
  SourceSnapshot source;
  source.name = info.name != nullptr ? info.name : "";
  source.description = info.description != nullptr ? info.description : source.name;
  source.spec = info.sample_spec;
  source.map = info.channel_map;
  source.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  // Without an active port, or with one of unknown availability, the source counts as plugged in;
  // an explicit no is needed to mark it unplugged.
  source.unplugged = info.active_port != nullptr && info.active_port->available == PA_PORT_AVAILABLE_NO;
  return source;
}

// The member pointer lets one callback serve both the default source and the default sink. A null
// or empty name leaves the value empty.
template <const char* pa_server_info::*Field>
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* reply = static_cast<Reply<std::optional<std::string>>*>(userdata);
  (void)support::run_catching([&] {
    if (info != nullptr && info->*Field != nullptr && *(info->*Field) != '\0') reply->value = std::string(info->*Field);
  });
  reply->connection->signal();
}

// Called with eol 0 for an entry, then once more with a positive eol at the end or a negative one
// on error. Signalling waits for that last call, when the reply is complete.
void on_one_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* reply = static_cast<Reply<std::optional<SinkSnapshot>>*>(userdata);
  (void)support::run_catching([&] {
    if (eol == 0 && info != nullptr) {
      SinkSnapshot sink;
      sink.name = info->name != nullptr ? info->name : "";
      sink.description = info->description != nullptr ? info->description : sink.name;
      sink.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
      reply->value = std::move(sink);
    }
    if (eol < 0) reply->missing = true;
  });
  if (eol != 0) reply->connection->signal();
}

void on_source_list(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* reply = static_cast<Reply<std::vector<SourceSnapshot>>*>(userdata);
  (void)support::run_catching([&] {
    if (eol == 0 && info != nullptr) reply->value.push_back(snapshot(*info));
  });
  if (eol != 0) reply->connection->signal();
}

void on_one_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* reply = static_cast<Reply<std::optional<SourceSnapshot>>*>(userdata);
  (void)support::run_catching([&] {
    if (eol == 0 && info != nullptr) reply->value = snapshot(*info);
    if (eol < 0) reply->missing = true;
  });
  if (eol != 0) reply->connection->signal();
}

// Runs one query to its end or the request deadline.
template <class T, class Start>
support::Result<T> query(Connection& connection, std::string_view what, Start start) {
  // Held until the reply has been moved out, apart from the wait inside finish_operation(), so the
  // callbacks cannot touch the reply while it is read.
  Connection::Lock lock(connection);
  if (!connection.ready()) {
    return std::unexpected(
        fmt::format("lost the connection to {}: {}", connection.server_label(), connection.last_error()));
  }
  // A local is enough because a request that times out is cancelled and its callback never runs
  // afterwards.
  Reply<T> reply;
  reply.connection = &connection;
  pa_operation* operation = start(connection.context(), &reply);
  if (operation == nullptr) {
    return std::unexpected(
        fmt::format("could not ask {} for {}: {}", connection.server_label(), what, connection.last_error()));
  }
  if (!connection.finish_operation(operation, connection.request_deadline())) {
    if (!connection.ready()) {
      return std::unexpected(
          fmt::format("lost the connection to {}: {}", connection.server_label(), connection.last_error()));
    }
    return std::unexpected(fmt::format("{} did not tell {} in time", connection.server_label(), what));
  }
  // The single-entity callbacks are the ones that set missing, so the test is compiled for their
  // reply types alone; T{} is an empty optional there.
  if constexpr (!std::is_same_v<T, std::optional<std::string>> && !std::is_same_v<T, std::vector<SourceSnapshot>>) {
    if (reply.missing) return T{};
  }
  return std::move(reply.value);
}

}  // namespace

support::Result<std::optional<std::string>> default_source_name(Connection& connection) {
  return query<std::optional<std::string>>(connection, "its default input", [](pa_context* context, auto* reply) {
    return pa_context_get_server_info(context, on_server_info<&pa_server_info::default_source_name>, reply);
  });
}

support::Result<std::optional<std::string>> default_sink_name(Connection& connection) {
  return query<std::optional<std::string>>(connection, "its default output", [](pa_context* context, auto* reply) {
    return pa_context_get_server_info(context, on_server_info<&pa_server_info::default_sink_name>, reply);
  });
}

// query() calls the lambda before it returns, so capturing name by reference is enough.
support::Result<std::optional<SinkSnapshot>> find_sink(Connection& connection, const std::string& name) {
  return query<std::optional<SinkSnapshot>>(
      connection, fmt::format("the output '{}'", name), [&name](pa_context* context, auto* reply) {
        return pa_context_get_sink_info_by_name(context, name.c_str(), on_one_sink, reply);
      });
}

// Monitor sources are not filtered out here; callers can tell them by the snapshot's monitor flag.
support::Result<std::vector<SourceSnapshot>> list_sources(Connection& connection) {
  return query<std::vector<SourceSnapshot>>(connection, "its inputs", [](pa_context* context, auto* reply) {
    return pa_context_get_source_info_list(context, on_source_list, reply);
  });
}

support::Result<std::optional<SourceSnapshot>> find_source(Connection& connection, const std::string& name) {
  return query<std::optional<SourceSnapshot>>(
      connection, fmt::format("the input '{}'", name), [&name](pa_context* context, auto* reply) {
        return pa_context_get_source_info_by_name(context, name.c_str(), on_one_source, reply);
      });
}

}  // namespace hesk::platform::pulse::detail
