/*
 * Exchanges clipboard data with other X programs, both as reader and as owner of the CLIPBOARD
 * selection. Once connect() has started the worker thread, Xlib requests are made there: callers
 * post closures to it and wait on a condition variable until a deadline. A read passes from
 * read_target() through start_read() to a SelectionNotify, with PropertyNotify pieces for large
 * data, and ends in finish(). open() fills the lists that formats() and get() consult, and empty()
 * must win the selection before set() accepts data. Text becomes UTF-16LE at this boundary, while
 * other targets pass as raw bytes under numeric ids.
 */
#include "platform/clipboard/linux/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/clipboard/linux/text_forms.h"
#include "platform/keyboard/linux/x11_display.h"
#include "support/base/spawn_thread.h"
#include "support/log/log.h"

namespace hesk::platform::x11 {
namespace {

constexpr std::string_view kLogTarget = "platform::clipboard";

// Targets that carry UTF-8 text, the preferred first; any of them is the text format.
constexpr const char* kUtf8TextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain;charset=UTF-8"};
// Text targets in other encodings: still the text format when offered, read only as a fallback.
constexpr const char* kOtherTextTargets[] = {"STRING", "TEXT", "text/plain", "COMPOUND_TEXT"};
// Targets about the selection rather than data in it.
constexpr const char* kMetaTargets[] = {"TARGETS", "TIMESTAMP",        "MULTIPLE",        "SAVE_TARGETS", "DELETE",
                                        "INCR",    "INSERT_SELECTION", "INSERT_PROPERTY", "_VERSION",     "LENGTH"};

// With no owner event for this long, a pending read checks that its owner is still there.
constexpr int kOwnerCheckMs = 20;
// Properties for reads in flight, used in turn, so a late answer to an abandoned read never lands
// in a newer one.
constexpr int kReadProperties = 8;

// The comparison is of contents, exact and case-sensitive, which is why both spellings of the
// charset stand in the UTF-8 list.
bool listed(const char* const* begin, const char* const* end, const std::string& name) {
  return std::any_of(begin, end, [&](const char* t) { return name == t; });
}
template <std::size_t N>
bool listed(const char* const (&list)[N], const std::string& name) {
  return listed(list, list + N, name);
}

bool is_text_target(const std::string& name) {
  return listed(kUtf8TextTargets, name) || listed(kOtherTextTargets, name);
}

// The size counts items, not bytes. Three atoms in format 32 give 24 bytes where long has 8 bytes,
// and finish() divides by sizeof(long) to get the three back. An absent property has format 0 and
// yields an empty vector.
std::vector<std::uint8_t> bytes_of_property(const unsigned char* data, int format, unsigned long count) {
  if (!data) return {};
  // Format 32 items come as longs in Xlib, whatever their size on the wire.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  return std::vector<std::uint8_t>(data, data + count * unit);
}

}  // namespace

// State shared by the event thread and the threads that call X11Clipboard. The thread holds only a
// raw pointer to it, so the thread must be joined before the last owner lets go.
struct X11Clipboard::Worker {
  // The result of one read, held jointly by the waiting caller and the event thread, so that
  // either may finish with it first. The caller sets list_targets before posting; the outcome
  // counts only once done is seen under the mutex.
  struct Transfer {
    bool done = false;
    bool abandoned = false;
    bool list_targets = false;                      // asked for TARGETS: names are filled in
    std::optional<std::vector<std::uint8_t>> data;  // none: refused, or the owner went away
    std::vector<std::string> names;
    bool no_owner = false;
    bool refused = false;
    std::string error;
  };
  // The event thread's side of a read. The owner is the window that held the selection when the
  // read began, kept so that a later change of owner can be noticed.
  struct Pending {
    std::shared_ptr<Transfer> transfer;
    Window owner = 0;
    bool incremental = false;
    std::vector<std::uint8_t> collected;
  };

  DisplayPtr display;
  Window window = 0;
  Atom clipboard = 0, targets = 0, incr = 0, atom_pair = 0;
  std::vector<Atom> properties;
  int next_property = 0;
  // Read end and write end of the pipe that interrupts poll(). The -1 values tell the destructor
  // that no pipe was made.
  int wake[2] = {-1, -1};
  support::ThreadHandle thread;

  // Guards the members from here down to next_format, and the handover of finished transfers. It
  // is not recursive, so finish() and the format lookups must be called without it.
  std::mutex mutex;
  // Callers with different conditions, and the loop after a broken connection, all wait on this
  // one variable. It therefore needs notify_all(): notify_one() could wake a waiter whose
  // condition is still false.
  std::condition_variable changed;
  bool stopping = false;
  std::deque<std::function<void()>> commands;
  // Ours while we own the selection: target name to bytes, in the order offered.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> served;
  bool owning = false;
  // Format ids of targets other than text.
  std::map<std::string, std::uint32_t> format_ids;
  // The reverse of format_ids. Both maps gain their entry under one lock, so an id found in one
  // has its name in the other.
  std::map<std::uint32_t, std::string> target_names;
  std::uint32_t next_format = 0xC000;

  // Event thread only.
  std::map<Atom, Pending> pending;  // by property

  ~Worker() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Queues a command for the event thread; callable from other threads. The command goes in before
  // the byte is written, so once the loop has drained the pipe, its next swap of the queue is sure
  // to find the command.
  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(std::move(command));
      changed.notify_all();  // the loop waits on this once the connection broke
    }
    const char byte = 1;
    // The result can be ignored when the pipe is full: the write end does not block, and the
    // unread bytes already make poll() return.
    [[maybe_unused]] auto written = ::write(wake[1], &byte, 1);
  }

  Atom atom(const std::string& name) { return XInternAtom(display.get(), name.c_str(), False); }
  std::string name_of(Atom a) {
    char* name = XGetAtomName(display.get(), a);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
  }

  // Ends a read and wakes its caller. The entry stays in pending, so the code that calls this must
  // erase it afterwards, and not before, since p refers into that map.
  void finish(Pending& p, std::optional<std::vector<std::uint8_t>> data, std::string error = {}) {
    std::vector<std::string> names;
    // Atom names are fetched before the lock is taken, because each one may cost a round trip to
    // the server. The copy into longs matches the item size that bytes_of_property() used.
    if (p.transfer->list_targets && data) {
      std::vector<long> atoms(data->size() / sizeof(long));
      std::memcpy(atoms.data(), data->data(), atoms.size() * sizeof(long));
      for (long a : atoms) names.push_back(name_of(static_cast<Atom>(a)));
    }
    std::lock_guard lock(mutex);
    p.transfer->names = std::move(names);
    p.transfer->data = std::move(data);
    p.transfer->error = std::move(error);
    p.transfer->done = true;
    changed.notify_all();
  }

  // Asks the owner for `target`; the answer completes `transfer`.
  void start_read(Atom target, std::shared_ptr<Transfer> transfer) {
    Display* d = display.get();
    const Window owner = XGetSelectionOwner(d, clipboard);
    Pending p{transfer, owner, false, {}};
    // Checked after the owner query, so that a break met during that call is reported as a broken
    // connection and not as a clipboard without an owner.
    if (display_broken(d)) {
      finish(p, std::nullopt, "the connection to the X server broke");
      return;
    }
    if (owner == None) {
      transfer->no_owner = true;
      finish(p, std::nullopt, "nothing owns the clipboard");
      return;
    }
    const Atom property = properties[next_property];
    next_property = (next_property + 1) % kReadProperties;
    // Clears any value left from an earlier use of this property. The notice this causes has state
    // PropertyDelete, which on_property_notify() skips.
    XDeleteProperty(d, window, property);
    XConvertSelection(d, clipboard, target, property, window, CurrentTime);
    XFlush(d);
    // Recording the read after the request was sent loses no answer, because events are handled on
    // this same thread.
    pending[property] = std::move(p);
  }

  // Reads and deletes a property in one request. None means that the request itself failed; an
  // empty vector is a real result, and the incremental protocol uses it as its end mark.
  std::optional<std::vector<std::uint8_t>> take_property(Atom property, Atom* type_out) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in units of four bytes, so 0x1FFFFFFF asks for up to about 2 GiB and takes the
    // value whole. Passing True deletes it after reading, which is also the signal for an
    // incremental owner to write its next piece.
    if (XGetWindowProperty(display.get(), window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes = bytes_of_property(data, format, count);
    if (data) XFree(data);
    if (type_out) *type_out = type;
    return bytes;
  }

  void on_selection_notify(const XSelectionEvent& event) {
    auto found = pending.find(event.property == None ? None : event.property);
    if (event.property == None) {
      // A refusal names no property; it answers the oldest read of that target.
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (!it->second.incremental) {
          found = it;
          break;
        }
      }
    }
    // An answer whose read was dropped finds no entry here and is ignored.
    if (found == pending.end()) return;
    Pending& p = found->second;
    if (event.property == None) {
      p.transfer->refused = true;
      finish(p, std::nullopt, "the clipboard owner refused the format");
      pending.erase(found);
      return;
    }
    Atom type = 0;
    auto bytes = take_property(event.property, &type);
    // The INCR value itself is not data and is discarded. Having deleted it, take_property() has
    // already told the owner to start, so the read stays in pending and on_property_notify()
    // gathers the rest.
    if (bytes && type == incr) {
      // Large data comes in pieces, each announced by a new value of the property.
      p.incremental = true;
      return;
    }
    finish(p, std::move(bytes));
    pending.erase(found);
  }

  void on_property_notify(const XPropertyEvent& event) {
    if (event.state != PropertyNewValue) return;
    auto found = pending.find(event.atom);
    // An ordinary answer also raises a property event, before its SelectionNotify. It must be left
    // unread here, or on_selection_notify() would find the property already deleted.
    if (found == pending.end() || !found->second.incremental) return;
    auto piece = take_property(event.atom, nullptr);
    if (!piece) {
      finish(found->second, std::nullopt, "the clipboard owner's data could not be read");
      pending.erase(found);
      return;
    }
    // A piece of zero length ends the transfer. Pieces of 3, 2 and 0 bytes therefore finish the
    // read with 5 bytes.
    if (piece->empty()) {
      finish(found->second, std::move(found->second.collected));
      pending.erase(found);
      return;
    }
    auto& collected = found->second.collected;
    collected.insert(collected.end(), piece->begin(), piece->end());
  }

  // Answers another program that wants our data. The reply starts with property None, which means
  // refusal, and names a property only after data was stored there. It is sent in either case, so
  // the requestor need not wait for a timeout.
  void on_selection_request(const XSelectionRequestEvent& request) {
    Display* d = display.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Requestors from before the current conventions name no property; the target is used then.
    const Atom property = request.property == None ? request.target : request.property;
    {
      std::lock_guard lock(mutex);
      if (owning && request.selection == clipboard) {
        if (request.target == targets) {
          // Atom is an unsigned long, which is the item size Xlib expects for format 32, so the
          // vector can be passed as it is.
          std::vector<Atom> list = {targets};
          for (const auto& [target, bytes] : served) list.push_back(atom(target));
          XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = property;
        } else {
          const std::string wanted = name_of(request.target);
          for (const auto& [target, bytes] : served) {
            if (target != wanted) continue;
            // Data beyond one request would need the incremental protocol; such a request is
            // refused rather than half answered.
            const long limit = std::max(XExtendedMaxRequestSize(d), XMaxRequestSize(d)) * 4 - 256;
            if (static_cast<long>(bytes.size()) > limit) break;
            XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace, bytes.data(),
                            static_cast<int>(bytes.size()));
            reply.property = property;
            break;
          }
        }
      }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // Reads that wait on an owner who left the selection (or the server) will get no answer.
  void fail_orphaned_reads() {
    if (pending.empty()) return;
    const Window owner = XGetSelectionOwner(display.get(), clipboard);
    for (auto it = pending.begin(); it != pending.end();) {
      // A different window counts as gone too: the new owner was never asked for this read and
      // will not answer it.
      if (it->second.owner != owner) {
        finish(it->second, std::nullopt, "the clipboard owner went away");
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The caller sets the abandoned flag, so it is read under the lock. If such entries stayed, an
  // owner that never answers would keep pending filled and the loop waking every kOwnerCheckMs.
  void drop_abandoned_reads() {
    std::lock_guard lock(mutex);
    std::erase_if(pending, [](const auto& entry) { return entry.second.transfer->abandoned; });
  }

  // Each round handles the queued X events, then the posted commands, and sleeps only when neither
  // is left. The lock is held just to take the queue, because the commands lock the mutex
  // themselves.
  void loop() {
    Display* d = display.get();
    for (;;) {
      while (!display_broken(d) && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        switch (event.type) {
          case SelectionNotify: on_selection_notify(event.xselection); break;
          case SelectionRequest: on_selection_request(event.xselectionrequest); break;
          case PropertyNotify: on_property_notify(event.xproperty); break;
          case SelectionClear: {
            std::lock_guard lock(mutex);
            owning = false;
            served.clear();
            break;
          }
          default: break;
        }
      }
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        // This comes before the commands are run, so commands still queued at shutdown are
        // dropped.
        if (stopping) break;
        todo.swap(commands);
      }
      if (display_broken(d)) {
        // Nothing will answer any more: every read ends now, and later ones at once.
        for (auto& [property, p] : pending) finish(p, std::nullopt, "the connection to the X server broke");
        pending.clear();
        for (auto& command : todo) command();
        std::unique_lock lock(mutex);
        // From here on the loop sleeps on the condition variable instead of poll(), which is why
        // post() and the destructor notify it as well as writing to the pipe.
        changed.wait(lock, [&] { return stopping || !commands.empty(); });
        if (stopping) break;
        continue;
      }
      for (auto& command : todo) command();
      // Commands may have sent requests, and their round trips may have queued events. Starting
      // over handles those, and commands posted meanwhile, before sleeping.
      if (!todo.empty()) continue;
      drop_abandoned_reads();
      // Flushing also reads what the server sent into Xlib's queue, where poll() cannot see it.
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
      // Without reads in flight there is nothing to time, so the wait has no limit. Otherwise it
      // ends after kOwnerCheckMs, and a result of 0, meaning no X traffic and no command, leads to
      // the owner check.
      const int ready = ::poll(fds, 2, pending.empty() ? -1 : kOwnerCheckMs);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) XPending(d);  // lets Xlib notice the broken link
      if (ready == 0) fail_orphaned_reads();
    }
  }
};

support::Result<std::unique_ptr<X11Clipboard>> X11Clipboard::connect(const std::string& display,
                                                                     std::shared_ptr<support::Clock> clock) {
  TRY_ASSIGN(DisplayPtr connection, open_display(display));
  auto worker = std::make_shared<Worker>();
  Display* d = connection.get();
  // The window is never mapped. It serves as the requestor for reads and as the owner when we hold
  // the selection.
  worker->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  // Incremental reads depend on this mask: without it the window gets no PropertyNotify, and
  // pieces after the first answer would go unnoticed.
  XSelectInput(d, worker->window, PropertyChangeMask);
  worker->clipboard = XInternAtom(d, "CLIPBOARD", False);
  worker->targets = XInternAtom(d, "TARGETS", False);
  worker->incr = XInternAtom(d, "INCR", False);
  for (int i = 0; i < kReadProperties; ++i) {
    worker->properties.push_back(XInternAtom(d, ("TOLVANE_CLIPBOARD_" + std::to_string(i)).c_str(), False));
  }
  XSync(d, False);
  if (::pipe2(worker->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot create the clipboard's wake pipe: ") + std::strerror(errno));
  }
  worker->display = std::move(connection);
  // Started last, so that the thread finds the window, atoms, pipe and display in place and the
  // setup calls above share the connection with no one.
  worker->thread = support::spawn_thread("x11-clipboard", [w = worker.get()] { w->loop(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(worker), std::move(clock)));
}

X11Clipboard::X11Clipboard(std::shared_ptr<Worker> worker, std::shared_ptr<support::Clock> clock)
    : worker_(std::move(worker)), clock_(std::move(clock)) {}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
    worker_->changed.notify_all();
  }
  // The notification above reaches a loop waiting after a broken connection; the byte this empty
  // command writes reaches one sleeping in poll(). The join must come before the worker is
  // released.
  worker_->post([] {});
  if (worker_->thread.joinable()) (void)worker_->thread.join();
  // What we offered goes with us, as it does when any X program ends.
}

namespace {

std::string owner_silent() {
  return "the clipboard owner did not answer within " + std::to_string(X11Clipboard::kOwnerAnswerLimit.count()) + " ms";
}

// Runs `command` on the worker (it returns whether it succeeded) and waits for it until the
// clock's deadline; none when the worker did not get to it in time.
std::optional<bool> run_on_worker(X11Clipboard::Worker& worker, support::Clock& clock,
                                  std::function<bool(X11Clipboard::Worker&)> command) {
  // Shared with the posted closure, because the caller may time out and return first. A command
  // that was late is not withdrawn and still runs afterwards, so it must not refer to the caller's
  // local variables.
  auto outcome = std::make_shared<std::optional<bool>>();
  worker.post([&worker, outcome, command = std::move(command)] {
    // Run without the lock, since the commands take it themselves.
    const bool ok = command(worker);
    std::lock_guard lock(worker.mutex);
    *outcome = ok;
    worker.changed.notify_all();
  });
  std::unique_lock lock(worker.mutex);
  const support::SteadyTime deadline = clock.now() + X11Clipboard::kOwnerAnswerLimit;
  clock.wait_until(lock, worker.changed, deadline, [&] { return outcome->has_value(); });
  return *outcome;
}

// Asks the owner for `target` and waits for the answer until the clock's deadline.
std::shared_ptr<X11Clipboard::Worker::Transfer> read_target(X11Clipboard::Worker& worker, support::Clock& clock,
                                                            const std::string& target) {
  auto transfer = std::make_shared<X11Clipboard::Worker::Transfer>();
  transfer->list_targets = target == "TARGETS";
  worker.post([&worker, transfer, target] { worker.start_read(worker.atom(target), transfer); });
  const support::SteadyTime deadline = clock.now() + X11Clipboard::kOwnerAnswerLimit;
  std::unique_lock lock(worker.mutex);
  if (!clock.wait_until(lock, worker.changed, deadline, [&] { return transfer->done; })) {
    // Set under the lock, so the loop sees it on its next pass and drops the read. The worker may
    // still complete the transfer before then, so callers must lock again before they look at the
    // result.
    transfer->abandoned = true;
    transfer->error = owner_silent();
  }
  return transfer;
}

}  // namespace

support::Result<void> X11Clipboard::open() {
  if (display_broken(worker_->display.get())) {
    return std::unexpected(std::string("the connection to the X server broke"));
  }
  formats_.clear();
  offered_targets_.clear();
  // The server says who owns the selection now; a SelectionClear may still be on its way.
  const std::optional<bool> ours_now = run_on_worker(*worker_, *clock_, [](X11Clipboard::Worker& w) {
    const bool ours = XGetSelectionOwner(w.display.get(), w.clipboard) == w.window;
    std::lock_guard lock(w.mutex);
    if (!ours) {
      w.owning = false;
      w.served.clear();
    }
    return ours;
  });
  if (!ours_now)
    return std::unexpected(std::string("the X server did not answer within ") +
                           std::to_string(kOwnerAnswerLimit.count()) + " ms");
  if (display_broken(worker_->display.get())) {
    return std::unexpected(std::string("the connection to the X server broke"));
  }
  const bool ours = *ours_now;
  if (ours) {
    std::lock_guard lock(worker_->mutex);
    for (const auto& [name, bytes] : worker_->served) offered_targets_.push_back(name);
  }
  if (!ours) {
    auto answer = read_target(*worker_, *clock_, "TARGETS");
    std::lock_guard lock(worker_->mutex);
    if (answer->done && answer->data) {
      offered_targets_ = answer->names;
    } else if (answer->done && answer->refused) {
      // An owner that lists nothing may still give text.
      offered_targets_ = {"UTF8_STRING"};
    } else if (!answer->no_owner) {
      return std::unexpected(answer->error);
    }
  }
  // Several text targets collapse into one format, at the place of the first. If image/png is the
  // first other target ever seen, then TARGETS, UTF8_STRING, STRING, image/png gives the Unicode
  // text format followed by 0xC000.
  bool text_listed = false;
  for (const std::string& name : offered_targets_) {
    if (is_text_target(name)) {
      if (!text_listed) formats_.push_back(kClipboardUnicodeText);
      text_listed = true;
    } else if (!listed(kMetaTargets, name)) {
      formats_.push_back(format_of_target(name));
    }
  }
  open_ = true;
  return {};
}

// The lists stay as they were until the next open() or empty().
void X11Clipboard::close() { open_ = false; }

support::Result<void> X11Clipboard::empty() {
  const std::optional<bool> taken = run_on_worker(*worker_, *clock_, [](X11Clipboard::Worker& w) {
    Display* d = w.display.get();
    XSetSelectionOwner(d, w.clipboard, w.window, CurrentTime);
    // XSetSelectionOwner() reports no result, so the owner is read back to learn whether the claim
    // held.
    const bool ours = XGetSelectionOwner(d, w.clipboard) == w.window && !display_broken(d);
    std::lock_guard lock(w.mutex);
    w.owning = ours;
    w.served.clear();
    return ours;
  });
  if (!taken) {
    return std::unexpected(std::string("the X server did not answer within ") +
                           std::to_string(kOwnerAnswerLimit.count()) + " ms");
  }
  if (!*taken) return std::unexpected(std::string("the X server did not give us the CLIPBOARD selection"));
  formats_.clear();
  offered_targets_.clear();
  return {};
}

std::vector<std::uint32_t> X11Clipboard::formats() { return formats_; }

std::optional<std::vector<std::uint8_t>> X11Clipboard::get(std::uint32_t format) {
  std::string target;
  if (format == kClipboardUnicodeText) {
    for (const char* t : kUtf8TextTargets) {
      if (std::find(offered_targets_.begin(), offered_targets_.end(), t) != offered_targets_.end()) {
        target = t;
        break;
      }
    }
    // STRING is used only when no UTF-8 target is offered. If neither is, UTF8_STRING is tried
    // anyway; after empty() this is also the name under which set() has stored the text.
    if (target.empty()) {
      const bool latin1 =
          std::find(offered_targets_.begin(), offered_targets_.end(), "STRING") != offered_targets_.end();
      target = latin1 ? "STRING" : "UTF8_STRING";
    }
  } else {
    auto name = target_of_format(format);
    if (!name) return std::nullopt;
    target = *name;
  }
  std::optional<std::vector<std::uint8_t>> bytes;
  {
    std::lock_guard lock(worker_->mutex);
    // While we own the selection only our own data counts, so a missing target ends here without a
    // request to the server. The bytes are copied so the lock can be released before conversion.
    if (worker_->owning) {
      for (const auto& [name, data] : worker_->served) {
        if (name == target) bytes = data;
      }
      if (!bytes) return std::nullopt;
    }
  }
  if (!bytes) {
    auto read = read_target(*worker_, *clock_, target);
    // Needed even after a timeout, since the worker may be completing this transfer now. If it has
    // done so by this point, the data is used.
    std::lock_guard lock(worker_->mutex);
    if (!read->done || !read->data) {
      support::log::debug(kLogTarget, "[clipboard] could not read a clipboard target",
                          {{"target", target}, {"error", read->error}});
      return std::nullopt;
    }
    bytes = std::move(read->data);
  }
  if (format != kClipboardUnicodeText) return bytes;
  const std::string text = target == "STRING" ? utf8_text_of_latin1(*bytes) : std::string(bytes->begin(), bytes->end());
  return utf16_text_of_utf8(text);
}

std::optional<ClipboardSetError> X11Clipboard::set(std::uint32_t format, std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries;
  if (format == kClipboardUnicodeText) {
    const std::string text = utf8_text_of_utf16(bytes);
    for (const char* t : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain"}) {
      entries.push_back({t, std::vector<std::uint8_t>(text.begin(), text.end())});
    }
  } else {
    // Looked up before the lock below is taken, because target_of_format() locks the same mutex.
    // An id is known only if format_of_target() handed it out earlier.
    auto name = target_of_format(format);
    if (!name)
      return ClipboardSetError{ClipboardSetError::Kind::Set,
                               "no X target is known for format " + std::to_string(format)};
    entries.push_back({*name, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  std::lock_guard lock(worker_->mutex);
  if (!worker_->owning) {
    return ClipboardSetError{ClipboardSetError::Kind::Set, "another program owns the clipboard now"};
  }
  for (auto& entry : entries) {
    auto& served = worker_->served;
    // Keeps target names unique, so setting text twice leaves three entries, not six. A replaced
    // target moves to the end of the list offered to others.
    std::erase_if(served, [&](const auto& s) { return s.first == entry.first; });
    served.push_back(std::move(entry));
  }
  return std::nullopt;
}

// Text formats never enter the map, so callers must deal with kClipboardUnicodeText before asking
// here.
std::optional<std::string> X11Clipboard::target_of_format(std::uint32_t format) const {
  std::lock_guard lock(worker_->mutex);
  auto found = worker_->target_names.find(format);
  if (found == worker_->target_names.end()) return std::nullopt;
  return found->second;
}

std::uint32_t X11Clipboard::format_of_target(const std::string& target) {
  if (is_text_target(target)) return kClipboardUnicodeText;
  std::lock_guard lock(worker_->mutex);
  // An id stays with its name for the worker's lifetime. The first new name gets 0xC000, the
  // second 0xC001, and seeing the first again returns 0xC000 without advancing the counter.
  auto [it, added] = worker_->format_ids.try_emplace(target, worker_->next_format);
  if (added) worker_->target_names[worker_->next_format++] = target;
  return it->second;
}

}  // namespace hesk::platform::x11
