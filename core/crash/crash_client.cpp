/*
 * Turns crash events into encoded envelopes on the capturing thread and leaves the posting to one
 * background thread. Messages and panics both pass through capture_event, which merges in the
 * shared tags, user and breadcrumbs, runs the before_send hook and queues the result; run_sender
 * then takes envelopes in order and deliver posts them. mutex_ guards the queue, the shared data,
 * the counters and the closing flags, while changed_ signals both new work and a finished post.
 * Closing refuses new events first, then waits for the queue to drain, then stops and joins the
 * sender.
 */
#include "core/crash/crash_client.h"

#include "core/crash/log_targets.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/crash/envelope.h"
#include "core/paths/device_id.h"
#include "support/log/log.h"

namespace hesk::core {

namespace {

constexpr std::string_view kClientName = "hesk-crash/1";

// The whole exchange with the collector, connecting included; shutdown cancels sooner.
constexpr std::chrono::seconds kSendTimeout{30};
// While the collector is unreachable, captures beyond this many wait nowhere: they are dropped
// so a burst of errors cannot grow memory without end.
constexpr std::size_t kMaxQueuedEnvelopes = 30;

std::string new_event_id() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

std::shared_ptr<CrashClient> CrashClient::start(CrashClientOptions options, CrashClientServices services) {
  std::shared_ptr<CrashClient> client(new CrashClient(std::move(options), std::move(services)));
  // The destructor joins the sender before any member goes, so the raw pointer stays valid.
  CrashClient* raw = client.get();
  // Started once the constructor has returned, so the sender never sees a half-built client. A
  // shared pointer here would keep the client alive from its own thread, and the destructor would
  // never run.
  client->sender_ = support::spawn_thread("crash-sender", [raw] { raw->run_sender(); });
  return client;
}

// Members initialise in declaration order, so options_ and clock_ must be declared ahead of http_,
// envelope_url_ and auth_header_, which read them.
CrashClient::CrashClient(CrashClientOptions options, CrashClientServices services)
    : options_(std::move(options)),
      clock_(services.clock ? std::move(services.clock) : support::real_clock()),
      capture_stack_(services.capture_stack ? std::move(services.capture_stack) : StackCapture(capture_native_stack)),
      http_(support::http::HttpServices{clock_, std::move(services.env), nullptr}),
      envelope_url_(options_.dsn.envelope_url()),
      auth_header_(options_.dsn.auth_header(kClientName)) {}

// Can block for the shutdown timeout while queued reports go out. After an explicit close it finds
// an empty queue and a joined thread.
CrashClient::~CrashClient() { close(options_.shutdown_timeout); }

void CrashClient::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  tags_.insert_or_assign(std::move(key), std::move(value));
}

void CrashClient::set_user(std::optional<CrashUser> user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

void CrashClient::add_breadcrumb(Breadcrumb crumb) {
  if (crumb.timestamp == support::WallTime{}) crumb.timestamp = clock_->wall_now();
  std::lock_guard lock(mutex_);
  if (options_.max_breadcrumbs == 0) return;
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void CrashClient::count_drop() {
  std::lock_guard lock(mutex_);
  ++dropped_;
}

// A returned id means the event was queued, not delivered; nullopt means it was counted as
// dropped. The lock is released before the hook runs, so the hook may call set_tag or
// add_breadcrumb without deadlock.
std::optional<std::string> CrashClient::capture_event(CrashEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      ++dropped_;
      return std::nullopt;
    }
    // try_emplace leaves a tag the event already carries, so the event's own value wins over the
    // shared one.
    for (const auto& [key, value] : tags_) event.tags.try_emplace(key, value);
    if (!event.user) event.user = user_;
    std::vector<Breadcrumb> crumbs(breadcrumbs_.begin(), breadcrumbs_.end());
    crumbs.insert(crumbs.end(), std::make_move_iterator(event.breadcrumbs.begin()),
                  std::make_move_iterator(event.breadcrumbs.end()));
    // Shared crumbs come first, so trimming the front spares the event's own. With a limit of 3,
    // three shared and one own lose the first shared crumb.
    if (crumbs.size() > options_.max_breadcrumbs) {
      crumbs.erase(crumbs.begin(), crumbs.end() - static_cast<std::ptrdiff_t>(options_.max_breadcrumbs));
    }
    event.breadcrumbs = std::move(crumbs);
  }
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp == support::WallTime{}) event.timestamp = clock_->wall_now();
  if (!event.release) event.release = options_.release;
  if (!event.environment) event.environment = options_.environment;
  if (event.contexts.is_null()) event.contexts = options_.contexts;
  bool has_stack =
      event.thread_stack.has_value() || std::any_of(event.exceptions.begin(), event.exceptions.end(),
                                                    [](const CrashException& e) { return !e.frames.empty(); });
  if (options_.attach_stacktrace && !has_stack) {
    event.thread_stack = capture_stack_();
    if (!event.thread_name) event.thread_name = support::current_thread_name();
  }

  if (options_.before_send) {
    try {
      std::optional<CrashEvent> kept = options_.before_send(std::move(event));
      if (!kept) {
        count_drop();
        return std::nullopt;
      }
      event = std::move(*kept);
    } catch (...) {
      // An event the hook could not finish may still hold what it was meant to remove.
      count_drop();
      return std::nullopt;
    }
  }

  // Read after the hook, which may have replaced the id.
  std::string id = event.event_id;
  std::string envelope = encode_envelope(event, clock_->wall_now());
  {
    std::lock_guard lock(mutex_);
    // closed_ is tested again because close() may have run since the first check, and an envelope
    // queued after its clean-up would never be sent. The one being posted has already left the
    // queue, so 30 can wait beside it.
    if (closed_ || queue_.size() >= kMaxQueuedEnvelopes) {
      ++dropped_;
      return std::nullopt;
    }
    queue_.push_back(std::move(envelope));
  }
  // flush() waits on the same condition variable; notify_one could wake only that waiter and leave
  // the sender asleep.
  changed_.notify_all();
  return id;
}

std::optional<std::string> CrashClient::capture_message(std::string message, CrashLevel level) {
  CrashEvent event;
  event.level = level;
  event.message = std::move(message);
  return capture_event(std::move(event));
}

std::optional<std::string> CrashClient::capture_panic(const support::PanicInfo& info) {
  CrashException exception;
  exception.type = "panic";
  exception.value = info.payload ? *info.payload : info.message();
  exception.mechanism = "panic";
  exception.handled = false;
  exception.frames = capture_stack_();
  StackFrame location;
  location.filename = info.location.file;
  location.lineno = info.location.line;
  location.colno = info.location.column;
  // This frame is present even when the native stack is empty, so capture_event sees a stack and
  // attaches no second one.
  exception.frames.push_back(std::move(location));

  CrashEvent event;
  event.level = CrashLevel::Fatal;
  event.exceptions.push_back(std::move(exception));
  event.thread_name = info.thread_name;
  return capture_event(std::move(event));
}

bool CrashClient::on_sender_thread() const {
  std::lock_guard lock(mutex_);
  return sender_id_ == std::this_thread::get_id();
}

bool CrashClient::flush(support::Duration timeout) {
  // The sender cannot wait for itself.
  if (on_sender_thread()) return false;
  std::unique_lock lock(mutex_);
  // The queue is already empty while its last envelope is being posted, hence the test of
  // sending_. True means nothing is pending, not that every post succeeded.
  return clock_->wait_until(lock, changed_, clock_->now() + timeout, [this] { return queue_.empty() && !sending_; });
}

bool CrashClient::close(support::Duration timeout) {
  {
    std::lock_guard lock(mutex_);
    // Set before the flush so the queue can only shrink; stopping_ stays separate because the
    // sender must keep working meanwhile.
    closed_ = true;
  }
  bool all_sent = flush(timeout);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Counts only envelopes still waiting; deliver() counts the one in flight. With four waiting
    // and one in flight, four are added here.
    dropped_ += queue_.size();
    queue_.clear();
  }
  // Ends a post still in flight at once.
  cancel_.cancel();
  changed_.notify_all();
  // A separate mutex lets concurrent closers take turns at the join while the sender can still
  // take mutex_, which it needs to finish.
  std::lock_guard join_lock(join_mutex_);
  if (sender_.joinable() && !on_sender_thread()) (void)sender_.join();
  return all_sent;
}

std::size_t CrashClient::sent_count() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::size_t CrashClient::dropped_count() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void CrashClient::run_sender() {
  std::unique_lock lock(mutex_);
  sender_id_ = std::this_thread::get_id();
  while (true) {
    // Idle until there is work or close() says stop; close() runs from the destructor at the
    // latest, so this wait always ends.
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop, so flush() never sees an empty queue and an idle sender
    // between the two.
    sending_ = true;
    lock.unlock();
    deliver(envelope);
    lock.lock();
    sending_ = false;
    changed_.notify_all();
  }
}

void CrashClient::deliver(const std::string& envelope) {
  auto request = support::http::Request::post(envelope_url_)
                     .bytes(envelope, kEnvelopeContentType)
                     .header("X-Sentry-Auth", auth_header_)
                     .user_agent(std::string(kClientName))
                     .timeout(kSendTimeout);
  auto reply = http_.send(request, cancel_.token());
  bool delivered = reply && reply->is_success();
  {
    std::lock_guard lock(mutex_);
    ++(delivered ? sent_ : dropped_);
  }
  if (delivered) return;
  // The URL holds no key (it travels in a header), so the error text is safe to log.
  std::string why = reply ? "the collector answered " + std::to_string(reply->status) : reply.error().display();
  support::log::debug(kCrashLog, "[crash] report not delivered: " + why);
}

}  // namespace hesk::core
