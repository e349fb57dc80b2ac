/*
 * Answers the built-in operations that pages call by names such as "window:show", by passing them
 * to the shell and turning the results into JSON. The part before the colon picks a method, which
 * answers through the call's resolver and returns true, or returns false and leaves the call
 * unanswered. Updates are the one flow with several steps: a check hands out an id, a download
 * runs under it on its own thread, and an install needs that download finished. One mutex guards
 * this state, since calls and download threads share it.
 */
#include "desktop/bridge/shell_operations.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/base/spawn_thread.h"

namespace hesk::bridge {
namespace {

using platform::CommandInvocation;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::Window;
using support::json::Array;
using support::json::Object;
using support::json::Value;
using Answer = support::Result<Value>;

Value position_json(PhysicalPosition p) { return Object{{"x", p.x}, {"y", p.y}}; }

Value size_json(PhysicalSize s) { return Object{{"width", s.width}, {"height", s.height}}; }

Value monitor_json(const Monitor& m) {
  // A monitor without a name still has the key, with null as its value.
  return Object{{"name", m.name ? Value(*m.name) : Value()},
                {"position", position_json(m.position)},
                {"size", size_json(m.size)},
                {"scaleFactor", m.scale_factor}};
}

// No monitor becomes null rather than an error.
Value monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Value(); }

const char* permission_text(platform::NotificationPermission p) {
  switch (p) {
    case platform::NotificationPermission::granted: return "granted";
    case platform::NotificationPermission::denied: return "denied";
    case platform::NotificationPermission::prompt: return "prompt";
    case platform::NotificationPermission::unavailable: return "unavailable";
  }
  return "prompt";
}

std::optional<std::string> string_arg(const Value& args, std::string_view key) {
  const Value* v = args.find(key);
  // A value of another type counts as absent: {"label": 5} gives the same result as no label at
  // all.
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(*v->as_string());
}

template <class T>
Answer as_answer(support::Result<T> result) {
  // An error leaves here unchanged; a success is wrapped as JSON.
  TRY_ASSIGN(T value, std::move(result));
  return Value(std::move(value));
}

Answer as_answer(support::Result<void> result) {
  TRY(std::move(result));
  // An operation with nothing to return answers null.
  return Value();
}

// An update offered by a check, kept under its resource id until it is installed.
struct KeptUpdate {
  platform::Update update;
  // Filled when a download succeeds; an install is refused until then.
  std::optional<platform::DownloadedUpdate> downloaded;
  // True from the accepted download call until its thread has finished, whether it succeeded or
  // not.
  bool downloading = false;
};

// Must be owned by a shared pointer, because a running download takes a share in the object to
// keep it alive.
class Operations : public std::enable_shared_from_this<Operations> {
 public:
  Operations(platform::Shell& shell, ShellIdentity identity) : shell_(shell), identity_(std::move(identity)) {}

  bool handle(CommandInvocation& call) {
    // Stands in when the call carries no JSON object, so the operations can look up keys without
    // checking first.
    static const Value kNoArgs = Object{};
    const Value& args = call.json() && call.json()->is_object() ? *call.json() : kNoArgs;
    std::string_view name = call.name;
    // The split is at the first colon: "window:set_focus" gives "window" and "set_focus", while
    // "a:b:c" would give "a" and "b:c".
    auto colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view area = name.substr(0, colon);
    std::string_view operation = name.substr(colon + 1);
    if (area == "window") return window(call, operation, args);
    if (area == "app") return app(call, operation);
    if (area == "notification") return notification(call, operation, args);
    if (area == "updater") return updater(call, operation, args);
    if (area == "process") return process(call, operation, args);
    if (area == "autostart") return autostart(call, operation);
    if (area == "deep-link") return deep_link(call, operation);
    return false;
  }

 private:
  // Window operations act on the window named by "label", else on the calling window.
  bool window(CommandInvocation& call, std::string_view op, const Value& args) {
    if (op == "list") {
      Array labels;
      for (const std::string& label : shell_.window_labels()) labels.emplace_back(label);
      call.resolver.resolve(Value(std::move(labels)));
      return true;
    }
    if (op == "cursor_position") return answer(call, shell_.cursor_position(), position_json);
    if (op == "primary_monitor") {
      return answer(call, shell_.primary_monitor(), [](const std::optional<Monitor>& m) { return monitor_json(m); });
    }
    if (op == "available_monitors") {
      return answer(call, shell_.monitors(), [](const std::vector<Monitor>& all) {
        Array list;
        for (const Monitor& m : all) list.push_back(monitor_json(m));
        return Value(std::move(list));
      });
    }
    if (op == "monitor_from_point") return monitor_from_point(call, args);

    using Read = std::function<Answer(Window&)>;
    // Built once and shared by later calls, which works because the entries capture nothing and
    // get their window as an argument. Besides reads it holds actions such as "show" and "close".
    static const std::map<std::string_view, Read> reads = {
        {"scale_factor", [](Window& w) { return as_answer(w.scale_factor()); }},
        // The shell draws no frame of its own around the page: inner and outer agree.
        {"inner_position",
         [](Window& w) -> Answer {
           TRY_ASSIGN(auto p, w.outer_position());
           return position_json(p);
         }},
        {"outer_position",
         [](Window& w) -> Answer {
           TRY_ASSIGN(auto p, w.outer_position());
           return position_json(p);
         }},
        {"inner_size",
         [](Window& w) -> Answer {
           TRY_ASSIGN(auto s, w.inner_size());
           return size_json(s);
         }},
        {"outer_size",
         [](Window& w) -> Answer {
           TRY_ASSIGN(auto s, w.outer_size());
           return size_json(s);
         }},
        {"current_monitor",
         [](Window& w) -> Answer {
           TRY_ASSIGN(auto m, w.current_monitor());
           return monitor_json(m);
         }},
        {"is_fullscreen", [](Window& w) { return as_answer(w.is_fullscreen()); }},
        {"is_minimized", [](Window& w) { return as_answer(w.is_minimised()); }},
        {"is_focused", [](Window& w) { return as_answer(w.is_focused()); }},
        {"is_visible", [](Window& w) { return as_answer(w.is_visible()); }},
        {"minimize", [](Window& w) { return as_answer(w.minimise()); }},
        {"unminimize", [](Window& w) { return as_answer(w.unminimise()); }},
        {"start_dragging", [](Window& w) { return as_answer(w.start_dragging()); }},
        {"show", [](Window& w) { return as_answer(w.show()); }},
        {"hide", [](Window& w) { return as_answer(w.hide()); }},
        {"set_focus", [](Window& w) { return as_answer(w.set_focus()); }},
        {"close", [](Window& w) { return as_answer(w.close()); }},
    };
    // The operation is looked up before the window, so an unknown one returns false even when the
    // label is wrong too.
    auto found = reads.find(op);
    if (found == reads.end()) return false;
    // A label that is missing or not a string means the calling window.
    std::string label = string_arg(args, "label").value_or(call.window);
    auto target = shell_.window(label);
    if (!target) {
      call.resolver.reject(Value(fmt::format("window not found: {}", label)));
      return true;
    }
    call.resolver.answer(found->second(*target));
    return true;
  }

  bool monitor_from_point(CommandInvocation& call, const Value& args) {
    auto x = args["x"].as_double();
    auto y = args["y"].as_double();
    if (!x || !y) {
      call.resolver.reject(Value("window:monitor_from_point needs \"x\" and \"y\" as numbers"));
      return true;
    }
    return answer(call, shell_.monitors(), [&](const std::vector<Monitor>& all) {
      for (const Monitor& m : all) {
        double left = m.position.x, top = m.position.y;
        // The left and top edges belong to a monitor, the right and bottom ones do not. With two
        // monitors 1920 wide side by side from 0, x 1919.5 is on the first and x 1920 on the
        // second. Where monitors overlap, the first in the list wins.
        if (*x >= left && *y >= top && *x < left + m.size.width && *y < top + m.size.height) return monitor_json(m);
      }
      // A point outside all monitors is answered with null, not rejected.
      return Value();
    });
  }

  bool app(CommandInvocation& call, std::string_view op) {
    // The pointer refers to a constant member, so no lock is needed to read it.
    const std::string* value = op == "name"         ? &identity_.name
                               : op == "version"    ? &identity_.version
                               : op == "identifier" ? &identity_.identifier
                                                    : nullptr;
    if (!value) return false;
    call.resolver.resolve(Value(*value));
    return true;
  }

  bool notification(CommandInvocation& call, std::string_view op, const Value& args) {
    platform::Notifications* n = shell_.notifications();
    // On a shell without notifications the whole area counts as not handled.
    if (!n) return false;
    if (op == "is_permission_granted") {
      // A permission still to be asked for gives false here, just as a denied one does;
      // "permission_state" tells them apart.
      return answer(call, n->permission(),
                    [](auto p) { return Value(p == platform::NotificationPermission::granted); });
    }
    if (op == "permission_state") {
      return answer(call, n->permission(), [](auto p) { return Value(permission_text(p)); });
    }
    if (op == "request_permission") {
      return answer(call, n->request_permission(), [](auto p) { return Value(permission_text(p)); });
    }
    if (op == "notify") {
      auto title = string_arg(args, "title");
      if (!title) {
        call.resolver.reject(Value("notification:notify needs \"title\" as a string"));
        return true;
      }
      // A missing body is sent as empty text, while a missing title was refused above.
      call.resolver.answer(as_answer(n->notify(*title, string_arg(args, "body").value_or(""))));
      return true;
    }
    return false;
  }

  bool updater(CommandInvocation& call, std::string_view op, const Value& args) {
    platform::Updater* u = shell_.updater();
    // A check is rejected with a readable reason when the shell has no updater; the other updater
    // operations are then left unhandled.
    if (!u && op == "check") {
      call.resolver.reject(Value(std::string(platform::kNoSelfUpdate)));
      return true;
    }
    if (!u) return false;
    if (op == "check") {
      // The check runs before the mutex is taken, so it does not hold up other calls or a download
      // that is finishing.
      auto offered = u->check();
      // There are two levels here: a failed check is rejected with its error, and a check that
      // found nothing is answered with null.
      if (!offered || !*offered) {
        call.resolver.answer(offered ? Answer(Value()) : Answer(std::unexpected(offered.error())));
        return true;
      }
      std::lock_guard lock(mutex_);
      // Each offer gets an id of its own, so two checks that find the same version can be
      // downloaded separately.
      std::uint64_t rid = next_rid_++;
      Object answer{{"rid", rid},
                    {"version", (*offered)->version},
                    {"currentVersion", (*offered)->current_version},
                    {"date", (*offered)->date ? Value(*(*offered)->date) : Value()},
                    {"body", (*offered)->notes ? Value(*(*offered)->notes) : Value()}};
      updates_[rid] = KeptUpdate{**offered, std::nullopt, false};
      call.resolver.resolve(Value(std::move(answer)));
      return true;
    }
    if (op != "download" && op != "install") return false;
    auto rid = args["rid"].as_u64();
    // A lock that can be released early is needed, as the install below must not run under it.
    std::unique_lock lock(mutex_);
    // An id that is missing or not a number is treated like an unknown one and gets the same
    // rejection.
    auto kept = rid ? updates_.find(*rid) : updates_.end();
    if (kept == updates_.end()) {
      call.resolver.reject(Value(fmt::format("no update is kept under rid {}", args["rid"].dump())));
      return true;
    }
    if (op == "install") {
      if (!kept->second.downloaded) {
        call.resolver.reject(Value("the update has not been downloaded yet"));
        return true;
      }
      // Copied because the kept entry may change once the lock is released, for example when the
      // same id is downloaded again.
      platform::DownloadedUpdate downloaded = *kept->second.downloaded;
      lock.unlock();
      call.resolver.answer(as_answer(u->install(downloaded)));
      return true;
    }
    // This refuses just a second download at the same time. After one has ended the id may be
    // downloaded again, which is how a page retries.
    if (kept->second.downloading) {
      call.resolver.reject(Value("the update is already downloading"));
      return true;
    }
    // Set under the same lock as the test above, so two calls arriving together cannot both start
    // a thread.
    kept->second.downloading = true;
    // A download takes as long as the network does: it runs on a thread of its own, and the
    // call is answered from there.
    auto self = shared_from_this();
    (void)support::spawn_thread("update-download",
                                [self, u, rid = *rid, update = kept->second.update, window = call.window,
                                 resolver = call.resolver] { self->download(*u, rid, update, window, resolver); });
    // True means the call was taken, not that the download is done. The thread has its own copy of
    // the resolver, since `call` does not outlast this call.
    return true;
  }

  // Runs on the download thread. The references point into that thread's own copies and stay valid
  // until it returns.
  void download(platform::Updater& u, std::uint64_t rid, const platform::Update& update, const std::string& window,
                const platform::Resolver& resolver) {
    // Progress goes to the window that asked, tagged with the id. A chunk of 8192 bytes under id 3
    // is sent as {"rid": 3, "event": "Progress", "chunkLength": 8192}.
    auto report = [&](const platform::DownloadProgress& p) {
      Object event{{"rid", rid}};
      switch (p.kind) {
        case platform::DownloadProgress::Kind::started:
          event.append_unchecked("event", Value("Started"));
          // The length is null when the total size is not known, so a page cannot count on showing
          // a percentage.
          event.append_unchecked("contentLength", p.content_length ? Value(*p.content_length) : Value());
          break;
        case platform::DownloadProgress::Kind::chunk:
          event.append_unchecked("event", Value("Progress"));
          event.append_unchecked("chunkLength", Value(p.chunk_length));
          break;
        case platform::DownloadProgress::Kind::finished: event.append_unchecked("event", Value("Finished")); break;
      }
      (void)shell_.emit_to(window, kDownloadProgressEvent, Value(std::move(event)));
    };
    // The mutex is not held during the transfer, so other updater calls go on meanwhile.
    auto downloaded = u.download(update, report);
    {
      std::lock_guard lock(mutex_);
      // The entry is looked up again by id, as the lock was released since the download was
      // accepted.
      auto kept = updates_.find(rid);
      if (kept != updates_.end()) {
        kept->second.downloading = false;
        // A failure leaves an earlier successful download of the same id in place.
        if (downloaded) kept->second.downloaded = *downloaded;
      }
    }
    // The page is answered after the result is stored, so one that installs as soon as its promise
    // resolves finds the download there.
    if (!downloaded) {
      resolver.reject(Value(downloaded.error()));
    } else {
      resolver.resolve(Value());
    }
  }

  bool process(CommandInvocation& call, std::string_view op, const Value& args) {
    platform::Process* p = shell_.process();
    if (!p) return false;
    if (op == "restart") {
      auto restarted = p->restart();
      // A restart that fails is answered at once, as the program then stays and the page has to
      // know.
      if (!restarted) {
        call.resolver.reject(Value(restarted.error()));
        return true;
      }
      // The page's promise stays open: the program goes away under it. The resolver is kept
      // so that its going does not answer the call.
      std::lock_guard lock(mutex_);
      unanswered_.push_back(call.resolver);
      return true;
    }
    if (op == "exit") {
      // A code that is missing or not a whole number becomes 0.
      p->exit(static_cast<int>(args["code"].as_i64().value_or(0)));
      call.resolver.resolve(Value());
      return true;
    }
    return false;
  }

  bool autostart(CommandInvocation& call, std::string_view op) {
    platform::Autostart* a = shell_.autostart();
    if (!a) return false;
    Answer answer;
    if (op == "enable") {
      answer = as_answer(a->enable());
    } else if (op == "disable") {
      answer = as_answer(a->disable());
    } else if (op == "is_enabled") {
      // The two changes answer null on success; this one answers with the state itself.
      answer = as_answer(a->is_enabled());
    } else {
      return false;
    }
    call.resolver.answer(std::move(answer));
    return true;
  }

  bool deep_link(CommandInvocation& call, std::string_view op) {
    platform::DeepLink* d = shell_.deep_link();
    if (!d || op != "get_current") return false;
    return answer(call, d->current(), [](const std::optional<std::vector<std::string>>& links) {
      // Null means the shell has no current links to report, which a page can tell from an empty
      // list.
      if (!links) return Value();
      Array list;
      for (const std::string& link : *links) list.emplace_back(link);
      return Value(std::move(list));
    });
  }

  // Answers with `to_json` of the value, or rejects with the error; the call is handled.
  template <class T, class F>
  static bool answer(CommandInvocation& call, support::Result<T> result, F&& to_json) {
    // Both branches settle the call, so callers can return this result directly.
    if (!result) {
      call.resolver.reject(Value(result.error()));
    } else {
      call.resolver.resolve(to_json(*result));
    }
    return true;
  }

  // Held by reference, so the shell must outlive the handler and any download still running.
  platform::Shell& shell_;
  const ShellIdentity identity_;
  // Guards the three members below; calls into the updater are made without it.
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, KeptUpdate> updates_;
  std::vector<platform::Resolver> unanswered_;
};

}  // namespace

platform::CommandHandler shell_operations(platform::Shell& shell, ShellIdentity identity) {
  // Copies of the returned handler share this one object, so an id handed out through one copy is
  // known to the others.
  auto operations = std::make_shared<Operations>(shell, std::move(identity));
  return [operations](CommandInvocation call) { return operations->handle(call); };
}

}  // namespace hesk::bridge
