#pragma once
// The crash-reporting client: keeps a scope (tags, user, recent breadcrumbs), turns captures
// into events, runs the before-send hook on the capturing thread and posts each event as an
// envelope from one background sender. Delivery is best effort: an event that cannot be sent
// is dropped and logged without the key.
//
//   auto client = CrashClient::start(options, services);
//   client->set_tag("service", "hesk-desktop");
//   client->capture_message("index rebuilt from scratch", CrashLevel::Warning);
//   client->close();  // sends what is queued, waiting at most the shutdown wait

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crash/crash_event.h"
#include "core/crash/sentry_dsn.h"
#include "core/crash/stack_capture.h"
#include "support/base/env.h"
#include "support/base/panic.h"
#include "support/base/spawn_thread.h"
#include "support/http/client.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace hesk::core {

// Returns the event to send, or none to drop it.
using BeforeSend = std::function<std::optional<CrashEvent>(CrashEvent)>;

// The collector's usual shutdown wait.
inline constexpr std::chrono::seconds kCrashShutdownTimeout{2};
inline constexpr std::size_t kMaxBreadcrumbs = 100;

struct CrashClientOptions {
  SentryDsn dsn;
  std::string release;
  std::string environment;
  // Events without a stack of their own (plain messages) get the capturing thread's stack.
  bool attach_stacktrace = false;
  BeforeSend before_send;
  std::size_t max_breadcrumbs = kMaxBreadcrumbs;
  support::Duration shutdown_timeout = kCrashShutdownTimeout;
  // Device and runtime facts sent with every event.
  support::json::Value contexts;
};

struct CrashClientServices {
  std::shared_ptr<support::Clock> clock;    // null: the real clock
  std::shared_ptr<const support::Env> env;  // proxies for the sender; null: the process's
  StackCapture capture_stack;               // null: capture_native_stack
};

class CrashClient : public std::enable_shared_from_this<CrashClient> {
 public:
  // Starts the sender thread.
  static std::shared_ptr<CrashClient> start(CrashClientOptions options, CrashClientServices services);
  // Closes with the shutdown wait when close() was not called.
  ~CrashClient();
  CrashClient(const CrashClient&) = delete;
  CrashClient& operator=(const CrashClient&) = delete;

  void set_tag(std::string key, std::string value);
  void set_user(std::optional<CrashUser> user);
  // Keeps the latest max_breadcrumbs.
  void add_breadcrumb(Breadcrumb crumb);

  // The event's id when it was queued; none when the hook dropped it, the queue was full or
  // the client is closed.
  std::optional<std::string> capture_event(CrashEvent event);
  std::optional<std::string> capture_message(std::string message, CrashLevel level);
  // A fatal "panic" event whose stack ends at the panic's location. Like every capture it only
  // queues the event: most panics are recovered (one thread or one callback ends, the program
  // goes on), and the panicking thread may be one that must not wait, such as the keyboard hook.
  // Where the process ends, flush() gives the sender time.
  std::optional<std::string> capture_panic(const support::PanicInfo& info);

  // Waits until everything queued has been sent or `timeout` passed on the clock; true when the
  // queue is empty.
  bool flush(support::Duration timeout);
  bool flush() { return flush(options_.shutdown_timeout); }
  // Flushes for at most `timeout`, then abandons the rest, stops the sender and waits for it.
  // Later captures are dropped. Returns whether everything was sent.
  bool close(support::Duration timeout);
  bool close() { return close(options_.shutdown_timeout); }

  // Envelopes posted with a 2xx answer, and those dropped for any reason, so far.
  std::size_t sent_count() const;
  std::size_t dropped_count() const;

 private:
  CrashClient(CrashClientOptions options, CrashClientServices services);
  void run_sender();
  void deliver(const std::string& envelope);
  void count_drop();
  bool on_sender_thread() const;

  CrashClientOptions options_;
  std::shared_ptr<support::Clock> clock_;
  StackCapture capture_stack_;
  support::http::HttpClient http_;
  std::string envelope_url_;
  std::string auth_header_;
  support::CancellationSource cancel_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> tags_;
  std::optional<CrashUser> user_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  std::size_t sent_ = 0;
  std::size_t dropped_ = 0;
  std::thread::id sender_id_;
  std::mutex join_mutex_;
  support::ThreadHandle sender_;
};

}  // namespace hesk::core
