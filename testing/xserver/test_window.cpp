/*
 * Runs one X client window on a thread of its own, which records the keys and text it receives,
 * pastes on Ctrl+V, and can own or read the clipboard. open() sets up the connection and window,
 * then the constructor starts the thread, and from then until the destructor has joined it only
 * that thread makes Xlib calls. Public methods either look at the shared State under its mutex or
 * hand a command to the thread with State::run(), which wakes it through a pipe. Event handlers
 * update State and notify `changed`, on which the wait methods sleep.
 */
#include "testing/xserver/test_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <deque>

namespace test_xserver {

namespace {

// Appends one code point as one to four bytes. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9;
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Latin-1 keysyms equal their code points, and Unicode keysyms are the code point plus 0x1000000,
// so 0x10020AC gives U+20AC. A keysym outside these ranges and the three named keys gives an empty
// string, so pressing Shift, for example, adds nothing to the text.
std::string keysym_text(unsigned long keysym) {
  std::string out;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    append_utf8(out, static_cast<std::uint32_t>(keysym));
  } else if (keysym >= 0x1000100 && keysym <= 0x110FFFF) {
    append_utf8(out, static_cast<std::uint32_t>(keysym - 0x1000000));
  } else if (keysym == XK_Return || keysym == XK_KP_Enter) {
    out = "\n";
  } else if (keysym == XK_Tab) {
    out = "\t";
  }
  return out;
}

// Held by shared_ptr from both the TestWindow and its thread. The members above the mutex are set
// in open() before the thread exists and stay unchanged, so they are read without locking; those
// below it are shared and need the lock.
struct TestWindow::State {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, paste_property = 0, read_property = 0;
  // Read end first, write end second. A byte written here ends the poll() in loop().
  int wake[2] = {-1, -1};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::deque<std::function<void()>> commands;
  std::string text;
  std::vector<ReceivedKey> keys;
  // What the window offers as clipboard owner: the target's atom name mapped to the bytes to
  // deliver.
  std::map<std::string, std::vector<std::uint8_t>> owned;
  // Set by own_clipboard() and cleared when another client takes the selection.
  bool owning = false;
  // When false, requests are counted but get no reply, which lets a test play an owner that hangs.
  bool answer = true;
  int requests = 0;
  // The read in flight: done once the owner answered or refused.
  bool read_done = false;
  std::optional<std::vector<std::uint8_t>> read_result;
  Atom read_type = 0;

  // Runs `command` on the event thread and waits until it ran.
  void run(std::function<void()> command) {
    // The lock is held while queueing, and wait_for releases it so the thread can fetch the
    // command. Calling this on the event thread itself would stall, since the loop could not reach
    // the queue.
    std::unique_lock lock(mutex);
    bool ran = false;
    // The mutex is taken only after command() has returned, so a command may lock it itself, as
    // the one in own_clipboard() does.
    commands.push_back([&] {
      command();
      std::lock_guard inner(mutex);
      ran = true;
      changed.notify_all();
    });
    const char byte = 1;
    // The pipe does not block. If it were full the write would fail, but the bytes already in it
    // wake the loop just as well.
    [[maybe_unused]] auto written = ::write(wake[1], &byte, 1);
    changed.wait_for(lock, kGuard, [&] { return ran; });
  }

  // The keysym asked of the server at the press, not from this connection's copy of the keymap,
  // which Xlib may update ahead of or behind the events it reads: a typist that maps spare keys
  // on the fly would then be seen typing nothing.
  KeySym server_keysym(const XKeyEvent& event) {
    int per_keycode = 0;
    KeySym* row = XGetKeyboardMapping(display, static_cast<KeyCode>(event.keycode), 1, &per_keycode);
    if (!row) return NoSymbol;
    const bool shifted = (event.state & ShiftMask) != 0;
    // Column 0 is the plain symbol and column 1 the shifted one; a key without a shifted symbol
    // keeps its plain one.
    KeySym keysym = per_keycode > 1 && shifted && row[1] != NoSymbol ? row[1] : row[0];
    XFree(row);
    // Equal cases mean the symbol is no letter, so Caps Lock leaves digits alone. For a key with a
    // and A, Shift picks A, and Shift with Caps Lock turns it back to a.
    KeySym lower = 0, upper = 0;
    XConvertCase(keysym, &lower, &upper);
    // CapsLock turns a letter to the other case, as Shift would.
    if ((event.state & LockMask) && lower != upper) keysym = keysym == lower ? upper : lower;
    return keysym;
  }

  void on_key_press(XKeyEvent& event) {
    const KeySym keysym = server_keysym(event);
    // Presses with Ctrl or Alt are logged in `keys` but add no text.
    const bool chord = (event.state & (ControlMask | Mod1Mask)) != 0;
    if ((event.state & ControlMask) && (keysym == XK_v || keysym == XK_V)) {
      // This only asks for the text, which arrives later as a SelectionNotify naming
      // paste_property. Nothing waits here, so the window can also paste from itself: its own
      // request comes in as another event.
      XConvertSelection(display, clipboard, utf8, paste_property, window, event.time);
    }
    std::lock_guard lock(mutex);
    keys.push_back({keysym, event.state});
    if (!chord) text += keysym_text(keysym);
    changed.notify_all();
  }

  // Reads a property and, through the True argument, deletes it once read in full, leaving the
  // name free for the next transfer. The length is in 32-bit units, so up to 64 MiB. A property
  // that does not exist gives an empty vector; nullopt means the request itself failed.
  std::optional<std::vector<std::uint8_t>> take_property(Atom property, Atom* type_out) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    if (data) {
      // Format 32 data comes as longs in Xlib, whatever the wire size.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(data, data + count * unit);
      XFree(data);
    }
    if (type_out) *type_out = type;
    return bytes;
  }

  void on_selection_notify(XSelectionEvent& event) {
    // The property tells a paste from a read, since each conversion was asked for with its own
    // name.
    if (event.property == paste_property) {
      auto bytes = take_property(paste_property, nullptr);
      std::lock_guard lock(mutex);
      if (bytes) text.append(bytes->begin(), bytes->end());
      changed.notify_all();
      return;
    }
    // None is the owner's refusal. It still sets read_done, with no result, so read_clipboard()
    // returns at once instead of waiting out its guard.
    if (event.property == None || event.property == read_property) {
      std::optional<std::vector<std::uint8_t>> bytes;
      Atom type = 0;
      if (event.property != None) bytes = take_property(read_property, &type);
      std::lock_guard lock(mutex);
      read_done = true;
      read_result = std::move(bytes);
      read_type = type;
      changed.notify_all();
    }
  }

  void on_selection_request(XSelectionRequestEvent& request) {
    // Held while `owned` is read, as own_clipboard() replaces that map, and released before the
    // reply is sent.
    std::unique_lock lock(mutex);
    ++requests;
    changed.notify_all();
    if (!answer) return;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // None tells the requestor the conversion was refused. It stays so unless one of the branches
    // below stores data first.
    reply.property = None;
    // Older clients may name no property; the selection convention then uses the target atom in
    // its place.
    const Atom property = request.property == None ? request.target : request.property;
    // The list of targets contains TARGETS itself, then each offered name. Format 32 data is
    // passed to Xlib as longs, and Atom is an unsigned long, so the vector can be handed over as
    // it is.
    if (request.target == targets) {
      std::vector<Atom> atoms = {targets};
      for (const auto& [name, bytes] : owned) atoms.push_back(XInternAtom(display, name.c_str(), False));
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.property = property;
    } else {
      char* name = XGetAtomName(display, request.target);
      auto found = name ? owned.find(name) : owned.end();
      if (name) XFree(name);
      if (found != owned.end()) {
        XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace, found->second.data(),
                        static_cast<int>(found->second.size()));
        reply.property = property;
      }
    }
    lock.unlock();
    // Sent after the property is written, because the requestor reads it as soon as it gets this
    // event.
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  // Each round handles queued events, then commands, and sleeps only when neither is left. The
  // poll() has no timeout, so anything the thread must react to has to reach it through the
  // connection or the pipe.
  void loop() {
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
          case KeyPress: on_key_press(event.xkey); break;
          case SelectionNotify: on_selection_notify(event.xselection); break;
          case SelectionRequest: on_selection_request(event.xselectionrequest); break;
          case SelectionClear: {
            std::lock_guard lock(mutex);
            owning = false;
            changed.notify_all();
            break;
          }
          case MappingNotify: XRefreshKeyboardMapping(&event.xmapping); break;
          default: break;
        }
      }
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // The queue is swapped out so the commands run without the mutex, which they and run()'s
        // wrapper take themselves.
        todo.swap(commands);
      }
      for (auto& command : todo) command();
      // Commands that wait for a server reply can leave events in Xlib's queue, so these are
      // handled before sleeping.
      if (!todo.empty()) continue;
      // Flushing also reads what the server sent into Xlib's queue, where poll() cannot see it.
      if (XPending(display) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        char drain[64];
        // Takes up to 64 wake-up bytes at once; any left over just cause one more round.
        [[maybe_unused]] auto n = ::read(wake[0], drain, sizeof drain);
      }
    }
  }
};

support::Result<std::unique_ptr<TestWindow>> TestWindow::open(const std::string& display_name) {
  auto state = std::make_shared<State>();
  state->display = XOpenDisplay(display_name.c_str());
  if (!state->display) return std::unexpected("cannot open display " + display_name);
  Display* d = state->display;
  if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string("pipe failed"));
  state->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 100, 0, 0, 0);
  XSelectInput(d, state->window, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
  state->clipboard = XInternAtom(d, "CLIPBOARD", False);
  state->targets = XInternAtom(d, "TARGETS", False);
  state->utf8 = XInternAtom(d, "UTF8_STRING", False);
  state->paste_property = XInternAtom(d, "TEST_WINDOW_PASTE", False);
  state->read_property = XInternAtom(d, "TEST_WINDOW_READ", False);
  XMapWindow(d, state->window);
  // Without a window manager the map is immediate; wait for it so the focus can be set.
  XEvent event;
  // Picks only structure events of this window and leaves others queued for the loop. Focusing a
  // window that is not yet viewable is an X error, so nothing short of MapNotify will do.
  do {
    XWindowEvent(d, state->window, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(d, state->window, RevertToParent, CurrentTime);
  XSync(d, False);
  std::unique_ptr<TestWindow> window(new TestWindow(state));
  return window;
}

// The thread starts in the initialiser list and copies state_, so state_ has to be declared before
// thread_ in the class.
TestWindow::TestWindow(std::shared_ptr<State> state)
    : state_(std::move(state)), thread_(support::spawn_thread("x-test-window", [s = state_] { s->loop(); })) {}

// The flag is set before the wake-up byte, so the woken loop sees it and returns. The connection
// and pipe are closed only after the join, as the loop uses them until then.
TestWindow::~TestWindow() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(state_->wake[1], &byte, 1);
  if (thread_.joinable()) (void)thread_.join();
  XCloseDisplay(state_->display);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

void TestWindow::focus() {
  state_->run([s = state_.get()] {
    XSetInputFocus(s->display, s->window, RevertToParent, CurrentTime);
    XSync(s->display, False);
  });
}

std::string TestWindow::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

std::vector<ReceivedKey> TestWindow::keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

// Clipboard state and the request count are left as they are.
void TestWindow::clear() {
  std::lock_guard lock(state_->mutex);
  state_->text.clear();
  state_->keys.clear();
}

bool TestWindow::wait_for_text(const std::string& expected) const {
  std::unique_lock lock(state_->mutex);
  // The whole text must match, not just its end. If "a" is expected and "b" follows before the
  // waiter wakes, it sees "ab" and keeps waiting.
  return state_->changed.wait_for(lock, kGuard, [&] { return state_->text == expected; });
}

bool TestWindow::wait_for_key(unsigned long keysym) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kGuard, [&] {
    // Looks at every press since the last clear(), so one received before the call counts at once.
    for (const ReceivedKey& key : state_->keys) {
      if (key.keysym == keysym) return true;
    }
    return false;
  });
}

void TestWindow::own_clipboard(std::map<std::string, std::vector<std::uint8_t>> targets, bool answer) {
  state_->run([s = state_.get(), targets = std::move(targets), answer]() mutable {
    {
      // The data is in place before ownership is taken, so the first request already finds it, and
      // the count starts again from zero.
      std::lock_guard lock(s->mutex);
      s->owned = std::move(targets);
      s->answer = answer;
      s->owning = true;
      s->requests = 0;
    }
    XSetSelectionOwner(s->display, s->clipboard, s->window, CurrentTime);
    XSync(s->display, False);
  });
}

bool TestWindow::owns_clipboard() const {
  std::lock_guard lock(state_->mutex);
  return state_->owning;
}

int TestWindow::requests_seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool TestWindow::wait_for_requests(int count) const {
  std::unique_lock lock(state_->mutex);
  // Counts requests since the last own_clipboard(), including those refused or left unanswered.
  return state_->changed.wait_for(lock, kGuard, [&] { return state_->requests >= count; });
}

std::optional<std::vector<std::uint8_t>> TestWindow::read_clipboard(const std::string& target) {
  {
    std::lock_guard lock(state_->mutex);
    // Cleared before asking, so an earlier answer is not taken for this one. There is one such
    // slot, so reads must not overlap.
    state_->read_done = false;
    state_->read_result.reset();
  }
  state_->run([s = state_.get(), target] {
    // The command only sends the request. The answer is an event the same thread must handle, so
    // the waiting is done below, on the caller's thread.
    XConvertSelection(s->display, s->clipboard, XInternAtom(s->display, target.c_str(), False), s->read_property,
                      s->window, CurrentTime);
    XFlush(s->display);
  });
  std::unique_lock lock(state_->mutex);
  // Both a timeout and a refusal give nullopt, while an empty clipboard value gives an empty
  // vector.
  if (!state_->changed.wait_for(lock, kGuard, [&] { return state_->read_done; })) return std::nullopt;
  return state_->read_result;
}

std::optional<std::vector<std::string>> TestWindow::clipboard_targets() {
  auto bytes = read_clipboard("TARGETS");
  if (!bytes) return std::nullopt;
  std::vector<std::string> names;
  // take_property() keeps format 32 items as longs, so with 8-byte longs 16 bytes make two atoms.
  const std::size_t count = bytes->size() / sizeof(long);
  std::vector<Atom> atoms(count);
  std::memcpy(atoms.data(), bytes->data(), count * sizeof(long));
  state_->run([&] {
    for (Atom atom : atoms) {
      char* name = XGetAtomName(state_->display, atom);
      // An atom without a name becomes an empty string, so the names stay in step with the atoms.
      names.push_back(name ? name : "");
      if (name) XFree(name);
    }
  });
  return names;
}

}  // namespace test_xserver
