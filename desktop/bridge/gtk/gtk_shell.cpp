/*
 * Starts the desktop shell on GTK, keeps its windows and trays as records in one shared
 * GtkShellState, and ends the loop when an exit goes through. start() opens the display, fills the
 * state, makes the WebKit context and then starts the bridge; run() hands the thread to gtk_main()
 * until request_exit() quits it. Shell operations on windows, monitors and trays wrap their work
 * in on_loop(), whereas the calls meant for tests and debugging read the records directly and so
 * belong on the loop's thread. A close travels from close_window() through the widget's
 * destruction to forget_window(), which asks for an exit once no record is left. WebKit answers by
 * callback, and the blocking calls get their result by turning the loop in pump_until().
 */
#include "desktop/bridge/gtk/gtk_shell.h"

#include "desktop/bridge/gtk/log_targets.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "desktop/bridge/gtk/detail/shell_state.h"
#include "desktop/config/bridge_contract.h"
#include "desktop/shell/logging/panic_guard.h"
#include "platform/shell/linux/unix_single_instance.h"
#include "support/log/log.h"

namespace hesk::gtk {

namespace detail {

std::string window_gone_text(std::string_view label) { return "window " + std::string(label) + " no longer exists"; }

// The order matters. `shutting_down` is set first so that forget_window() does not ask for an exit
// when the last window goes, and the loop is ended and the bridge stopped before the trays and
// windows they might reach are destroyed. The web context goes after the windows whose views use
// it.
GtkShellState::~GtkShellState() {
  shutting_down = true;
  loop->end();
  hub.stop_bridge();
  for (auto& tray : trays) destroy_tray(*tray);
  // Destroying a window runs its destroy handler, which forgets the record: take them out first.
  std::vector<GtkWidget*> widgets;
  for (auto& w : windows) widgets.push_back(w->window);
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  windows.clear();
  if (context) g_object_unref(context);
  if (!icon_folder.empty()) {
    // The error code overload is used because a destructor must not throw; a folder that cannot be
    // removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(icon_folder, ignored);
  }
}

// The pointer is borrowed from `windows` and dies with the record, so look it up again after
// running anything that could close a window.
WindowRecord* GtkShellState::window_by_label(std::string_view label) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w->properties.label == label; });
  return it == windows.end() ? nullptr : it->get();
}

// An id, unlike a label, is not taken over by a later window: if "main" is closed and built again,
// the old id finds null here.
WindowRecord* GtkShellState::window_by_id(std::uint64_t id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w->id == id; });
  return it == windows.end() ? nullptr : it->get();
}

TrayRecord* GtkShellState::tray_by_id(std::string_view id) {
  auto it = std::find_if(trays.begin(), trays.end(), [&](const auto& t) { return t->id == id; });
  return it == trays.end() ? nullptr : it->get();
}

// Every handler runs, even after one has prevented the close, since they share a single request
// that is read once at the end. An unknown id is ignored, so closing twice does no harm.
void GtkShellState::close_window(std::uint64_t id) {
  WindowRecord* w = window_by_id(id);
  if (!w) return;
  // A copy, because a handler may close this very window, which frees the record and the vector
  // being walked. For the same reason `w` is not used after the handlers have run.
  auto handlers = w->close_handlers;
  platform::CloseRequest request;
  for (auto& handler : handlers) shell::run_guarded_callback("window.close_requested", [&] { handler(request); });
  if (request.prevented()) return;
  if (WindowRecord* still = window_by_id(id)) gtk_widget_destroy(still->window);  // a handler may have closed it
}

// Erasing frees the record, and a second call for the same id returns early. If the exit asked for
// here is prevented, the program runs on without a window.
void GtkShellState::forget_window(std::uint64_t id) {
  auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w->id == id; });
  if (it == windows.end()) return;
  windows.erase(it);
  // As on any desktop: with no window left the user has asked the program to end.
  if (windows.empty() && !shutting_down) request_exit(std::nullopt);
}

// Once an exit has gone through, later requests do nothing, so the first code stands: after
// exit(3), a following exit(0) leaves 3. A prevented request changes nothing and may be made
// again.
void GtkShellState::request_exit(std::optional<int> code) {
  {
    // Held only for the check and released before the handlers run: one that calls exit_code() or
    // restart_requested() locks this same mutex, which is not recursive.
    std::lock_guard lock(mutex);
    if (exited) return;
  }
  if (!hub.deliver_exit_request(code)) return;
  {
    // The outcome is stored before the loop is ended, so code that runs after the loop finds the
    // exit code in place.
    std::lock_guard lock(mutex);
    exited = true;
    exit_code = code;
  }
  loop->end();
  // gtk_main_quit() needs a running gtk_main(). With none, as when pump_until() drives the loop or
  // run() has not got that far, the ended flag alone makes run() return.
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace detail

namespace {

// A relative or empty XDG_DATA_HOME is passed over. With HOME=/home/ana and no XDG_DATA_HOME the
// result is /home/ana/.local/share/applications.
std::filesystem::path default_applications_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home == '/') return std::filesystem::path(data_home) / "applications";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local/share/applications";
}

// The link /proc/self/exe names the running binary wherever it was started from. If it cannot be
// read, the bare name is used, which leaves finding the program to a search of PATH.
std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("tolvane") : path;
}

}  // namespace

// The three facilities are owned by the state and get a plain reference back to it. They are made
// here and not in the state itself because make_process() also needs the shell.
GtkShell::GtkShell(std::shared_ptr<detail::GtkShellState> state) : state_(std::move(state)) {
  state_->deep_link = detail::make_deep_link(*state_);
  state_->notifier = detail::make_notifications(*state_);
  state_->process = detail::make_process(*state_, *this);
}

// Window and tray handles share the state and can keep it alive after the shell. The bridge was
// given a reference to this shell, so it is stopped now; the state's destructor then calls
// stop_bridge() again.
GtkShell::~GtkShell() {
  // Run on the loop's thread, like everything that touches GTK.
  state_->hub.stop_bridge();
}

bool GtkShell::display_available() {
  // A variable set to the empty string counts as unset, and with neither set the answer is false
  // without GTK being touched.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  return gtk_init_check(nullptr, nullptr) != 0;
}

support::Result<std::unique_ptr<GtkShell>> GtkShell::start(Options options) {
  if (!display_available()) {
    return std::unexpected(
        std::string("no desktop display can be used (DISPLAY and WAYLAND_DISPLAY unset, or GTK "
                    "could not open it)"));
  }
#ifdef GDK_WINDOWING_X11
  // Done before any window exists, so they all get the same scale. The option has no effect on a
  // display that is not X11.
  if (options.window_scale && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    gdk_x11_display_set_window_scale(gdk_display_get_default(), *options.window_scale);
  }
#endif
  auto state = std::make_shared<detail::GtkShellState>();
  state->arguments = std::move(options.arguments);
  state->application_name = std::move(options.application_name);
  state->program = options.program.value_or(own_executable());
  state->applications_folder = options.applications_folder.value_or(default_applications_folder());
  state->xdg_environment = std::move(options.xdg_environment);
  state->open_external = std::move(options.open_external);
  state->single_instance = std::move(options.single_instance);
  state->autostart = std::move(options.autostart);
  WebKitWebsiteDataManager* data = nullptr;
  if (options.web_data_folder) {
    // The pages' local storage (onboarding progress, theme, layout) lasts across runs; it is
    // the user's alone.
    const std::filesystem::path& folder = *options.web_data_folder;
    // The parent comes first, as the other two lie inside it. A failure returns here, before any
    // WebKit object has been made.
    TRY(platform::linux_shell::ensure_private_folder(folder));
    TRY(platform::linux_shell::ensure_private_folder(folder / "data"));
    TRY(platform::linux_shell::ensure_private_folder(folder / "cache"));
    data = webkit_website_data_manager_new("base-data-directory", (folder / "data").c_str(), "base-cache-directory",
                                           (folder / "cache").c_str(), nullptr);
  } else {
    // Ephemeral: the pages keep nothing on disk, and every run starts from the same state.
    data = webkit_website_data_manager_new_ephemeral();
  }
  state->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so only ours is dropped here.
  g_object_unref(data);
  // This is the WebKit cache model that keeps the least in memory; the pages come from the
  // loopback bridge, so fetching them again is cheap.
  webkit_web_context_set_cache_model(state->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<GtkShell> shell(new GtkShell(state));
  // Comes last because the bridge needs a complete shell to call into. If it fails, `shell` is
  // destroyed on the way out and its destructor stops the bridge.
  TRY(state->hub.start_bridge(std::move(options.hub), state->loop, *shell));
  support::log::info(kGtkLog, "[desktop] the windows open on the desktop's display");
  return shell;
}

bridge::Bridge& GtkShell::bridge() { return state_->hub.bridge(); }

// `done` is tested before the clock, so a condition that already holds gives true even with a
// guard of zero. The guard is looked at only between iterations: a slow callback can overrun it.
bool GtkShell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // Blocks until an event or a source is due; GLib wakes at least for its own timers.
    if (!g_main_context_iteration(nullptr, FALSE)) {
      // With no descriptors to watch, g_poll() simply sleeps for 5 ms, so an idle wait tests
      // `done` about 200 times a second instead of spinning.
      GPollFD none{};
      g_poll(&none, 0, 5);  // nothing was due: a short bounded wait for the next real event
    }
  }
  return true;
}

std::optional<unsigned long> GtkShell::x_window(std::string_view label) {
#ifdef GDK_WINDOWING_X11
  detail::WindowRecord* w = state_->window_by_label(label);
  if (!w) return std::nullopt;
  // A widget has no GdkWindow until it is realized, and under Wayland the GdkWindow is not an X11
  // one; both cases give none.
  GdkWindow* native = gtk_widget_get_window(w->window);
  if (!native || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
  return static_cast<unsigned long>(gdk_x11_window_get_xid(native));
#else
  (void)label;
  return std::nullopt;
#endif
}

support::Result<void> GtkShell::save_snapshot(std::string_view label, const std::filesystem::path& png) {
  detail::WindowRecord* w = state_->window_by_label(label);
  if (!w) return std::unexpected(detail::window_gone_text(label));
  struct Taken {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  } taken;
  // Takes only the part in view and keeps its alpha, so a transparent window's PNG stays
  // transparent where the page painted nothing.
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* t = static_cast<Taken*>(data);
        GError* error = nullptr;
        t->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (error) {
          t->error = error->message;
          g_error_free(error);
        }
        t->done = true;
      },
      &taken);
  // The snapshot waits for WebKit to draw the page; a healthy view answers within a second.
  if (!pump_until([&] { return taken.done; }, std::chrono::seconds(20))) {
    return std::unexpected(std::string("the web view did not draw in time"));
  }
  // A null surface means WebKit reported a failure, whose message the callback copied before
  // freeing the error.
  if (!taken.surface) return std::unexpected(fmt::format("no snapshot: {}", taken.error));
  cairo_status_t status = cairo_surface_write_to_png(taken.surface, png.c_str());
  // The surface is ours to release; doing it before the status is looked at covers both the failed
  // and the successful write.
  cairo_surface_destroy(taken.surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(fmt::format("could not write {}: {}", png.string(), cairo_status_to_string(status)));
  }
  return support::ok();
}

// Reads the record without on_loop(), so call it on the loop's thread. None means no such tray,
// which differs from a menu without lines.
std::optional<std::vector<std::string>> GtkShell::tray_menu_lines(std::string_view id) {
  detail::TrayRecord* t = state_->tray_by_id(id);
  if (!t) return std::nullopt;
  return detail::tray_menu_lines(*t);
}

// False covers both a missing tray and a tray without that item.
bool GtkShell::activate_tray_item(std::string_view tray_id, std::string_view item_id) {
  detail::TrayRecord* t = state_->tray_by_id(tray_id);
  return t && detail::activate_tray_item(*t, item_id);
}

// True means the window was asked, not that it closed: a close handler may still keep it.
bool GtkShell::request_close_from_desktop(std::string_view label) {
  detail::WindowRecord* w = state_->window_by_label(label);
  if (!w) return false;
  GdkWindow* native = gtk_widget_get_window(w->window);
  // An unrealized window has no GdkWindow to address an event to, so the close path is entered
  // directly.
  if (!native) {
    state_->close_window(w->id);
    return true;
  }
  // The event a window manager's close button leads to.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free() drops a reference to the event's window, so the event must hold one of its
  // own.
  event->any.window = GDK_WINDOW(g_object_ref(native));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
  return true;
}

void GtkShell::evaluate_async(std::string_view label, const std::string& body,
                              std::function<void(support::Result<std::string>)> done) {
  detail::WindowRecord* w = state_->window_by_label(label);
  // Here `done` runs before this method returns; otherwise it runs later, from the loop. Callers
  // must cope with both.
  if (!w) {
    done(std::unexpected(detail::window_gone_text(label)));
    return;
  }
  using Done = std::function<void(support::Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        // Takes back the function allocated for the call, so it is freed on each way out of this
        // callback.
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          g_clear_error(&error);
          (*finish)(std::unexpected(text));
          return;
        }
        // `undefined` has no JSON form and is answered as "null", the same as a real null: `return
        // {a: 1}` gives {"a":1}, and a body that returns nothing gives null. Indent 0 keeps the
        // text on one line.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string answer = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*finish)(answer);
      },
      new Done(std::move(done)));
}

support::Result<std::string> GtkShell::evaluate(std::string_view label, const std::string& body) {
  // Shared: an answer that comes after the guard still has somewhere to go.
  auto answer = std::make_shared<std::optional<support::Result<std::string>>>();
  // For a missing window the answer is already there when this returns, and pump_until() succeeds
  // without turning the loop.
  evaluate_async(label, body, [answer](support::Result<std::string> result) { *answer = std::move(result); });
  if (!pump_until([&] { return answer->has_value(); }, std::chrono::seconds(20))) {
    return std::unexpected(std::string("the page did not answer in time"));
  }
  // The first star goes through the shared pointer and the second through the optional, which is
  // known to be filled once pump_until() has returned true.
  return std::move(**answer);
}

void GtkShell::when_loaded(std::string_view label, std::function<void(bool loaded)> done) {
  detail::WindowRecord* w = state_->window_by_label(label);
  if (!w) {
    done(false);
    return;
  }
  // A view that has not been given a page is not loading either; its missing URI tells it from one
  // that has finished, and it is waited for.
  if (!webkit_web_view_is_loading(w->view) && webkit_web_view_get_uri(w->view)) {
    done(true);
    return;
  }
  using Done = std::function<void(bool)>;
  struct Waiting {
    Done done;
    gulong handler = 0;
  };
  // Owned by the signal connection from here on: the closure's notify deletes it on disconnect, or
  // when the view goes first, in which case `done` is never called.
  auto* waiting = new Waiting{std::move(done), 0};
  waiting->handler = g_signal_connect_data(
      w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* wait = static_cast<Waiting*>(data);
        // Moved out before the disconnect, after which `wait` must not be touched. Disconnecting
        // before the call means a load that `done` starts cannot call it a second time.
        Done finish = std::move(wait->done);
        g_signal_handler_disconnect(view, wait->handler);  // frees `wait`
        finish(true);
      }),
      waiting, [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags(0));
}

bool GtkShell::restart_requested() const {
  std::lock_guard lock(state_->mutex);
  return state_->restart_requested;
}

// None stands both for a loop that has not ended and for one that ended with its last window;
// exit(0) gives 0.
std::optional<int> GtkShell::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_code;
}

// --- windows ---

support::Result<std::shared_ptr<platform::Window>> GtkShell::build_window(const platform::WindowBuilder& builder) {
  // Copied, as is the state pointer, because the work may still run after on_loop() has stopped
  // waiting and the caller's builder is gone.
  platform::WindowProperties p = builder.properties();
  auto state = state_;
  return state_->on_loop<std::shared_ptr<platform::Window>>(
      "shell.build_window", [state, p]() -> support::Result<std::shared_ptr<platform::Window>> {
        // Only labels listed in kWindowPages can be built, since a window shows the page that
        // belongs to its label.
        bool served = std::any_of(config::bridge::kWindowPages.begin(), config::bridge::kWindowPages.end(),
                                  [&](const config::bridge::WindowPage& page) { return page.label == p.label; });
        if (!served) return std::unexpected(fmt::format("the program has no page for a window called {}", p.label));
        // Labels are unique among open windows. The check and the creation run in one piece of
        // work on the loop, so two threads asking for the same label cannot both pass.
        if (state->window_by_label(p.label)) {
          return std::unexpected(fmt::format("a window called {} already exists", p.label));
        }
        TRY_ASSIGN(detail::WindowRecord * record, detail::create_window(*state, p));
        return detail::window_handle(state, *record);
      });
}

std::shared_ptr<platform::Window> GtkShell::window(std::string_view label) {
  auto state = state_;
  // Owned text for the posted work, which may outlive what the caller's view points at.
  std::string wanted(label);
  auto found = state_->on_loop<std::shared_ptr<platform::Window>>(
      "shell.window", [state, wanted]() -> support::Result<std::shared_ptr<platform::Window>> {
        detail::WindowRecord* w = state->window_by_label(wanted);
        // A missing window is a successful answer holding null. The loop's own failure is turned
        // into null below, so callers cannot tell the two apart.
        if (!w) return std::shared_ptr<platform::Window>();
        return detail::window_handle(state, *w);
      });
  return found ? *found : nullptr;
}

std::vector<std::string> GtkShell::window_labels() {
  auto state = state_;
  auto labels = state_->on_loop<std::vector<std::string>>("shell.window_labels",
                                                          [state]() -> support::Result<std::vector<std::string>> {
                                                            std::vector<std::string> out;
                                                            for (const auto& w : state->windows)
                                                              out.push_back(w->properties.label);
                                                            return out;
                                                          });
  // An empty list can also mean that the loop has stopped or did not answer in time.
  return labels ? *labels : std::vector<std::string>{};
}

// --- monitors and pointer ---

support::Result<std::vector<platform::Monitor>> GtkShell::monitors() {
  return state_->on_loop<std::vector<platform::Monitor>>(
      "shell.monitors", []() -> support::Result<std::vector<platform::Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        std::vector<platform::Monitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
          out.push_back(detail::monitor_of(gdk_display_get_monitor(display, i)));
        }
        return out;
      });
}

support::Result<std::optional<platform::Monitor>> GtkShell::primary_monitor() {
  return state_->on_loop<std::optional<platform::Monitor>>(
      "shell.primary_monitor", []() -> support::Result<std::optional<platform::Monitor>> {
        GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default());
        // Having no primary monitor is a valid answer, not a failure.
        if (!primary) return std::optional<platform::Monitor>();
        return std::optional<platform::Monitor>(detail::monitor_of(primary));
      });
}

support::Result<platform::PhysicalPosition> GtkShell::cursor_position() {
  return state_->on_loop<platform::PhysicalPosition>(
      "shell.cursor_position", []() -> support::Result<platform::PhysicalPosition> {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        if (!pointer) return std::unexpected(std::string("the desktop has no pointer"));
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        // GDK reports the pointer in logical pixels, so it is multiplied by the scale of the
        // monitor under it: (300, 200) at scale 2 becomes (600, 400). Without a monitor, or with a
        // scale below 1, the factor is 1.
        int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
        return platform::PhysicalPosition{x * scale, y * scale};
      });
}

// --- tray ---

support::Result<std::shared_ptr<platform::Tray>> GtkShell::build_tray(platform::TrayBuilder builder) {
  auto state = state_;
  // std::function copies what it holds, so the builder sits behind a shared pointer and copying
  // the work copies only that. The work moves the builder out, so it can run just once.
  auto shared = std::make_shared<platform::TrayBuilder>(std::move(builder));
  return state_->on_loop<std::shared_ptr<platform::Tray>>(
      "shell.build_tray", [state, shared]() { return detail::create_tray(state, std::move(*shared)); });
}

std::shared_ptr<platform::Tray> GtkShell::tray(std::string_view id) {
  auto state = state_;
  std::string wanted(id);
  auto found = state_->on_loop<std::shared_ptr<platform::Tray>>(
      "shell.tray", [state, wanted]() -> support::Result<std::shared_ptr<platform::Tray>> {
        // As in window(), null means either no such tray or a loop that gave no answer. The handle
        // is made from the id, not from the record.
        if (!state->tray_by_id(wanted)) return std::shared_ptr<platform::Tray>();
        return detail::tray_handle(state, wanted);
      });
  return found ? *found : nullptr;
}

// --- event bus, commands ---

support::Result<void> GtkShell::emit(std::string_view event, support::json::Value payload) {
  // The event and command calls go straight to the hub on the caller's thread, without on_loop().
  return state_->hub.emit(event, payload);
}

support::Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, support::json::Value payload) {
  return state_->hub.emit_to(label, event, std::move(payload));
}

platform::ListenerId GtkShell::listen(std::string_view event, platform::EventHandler handler) {
  return state_->hub.listen(event, std::move(handler));
}

bool GtkShell::unlisten(platform::ListenerId id) { return state_->hub.unlisten(id); }

void GtkShell::set_command_handler(platform::CommandHandler handler) {
  state_->hub.set_command_handler(std::move(handler));
}

// --- event loop ---

void GtkShell::on_run_event(platform::RunEventHandler handler) { state_->hub.add_run_handler(std::move(handler)); }

void GtkShell::run() {
  // An exit can go through before run(), for instance while pump_until() was driving the loop.
  if (state_->loop->ended()) return;
  platform::RunEvent ready = platform::RunEvent::ready();
  state_->hub.deliver_run_event(ready);
  // A ready handler may have ended the loop, say by closing the last window. No gtk_main() was
  // running to be quit then, so entering it now would block with nothing left to end it.
  if (state_->loop->ended()) return;
  gtk_main();
}

// Always posted, even from the loop's own thread, so the caller's code finishes before the exit
// handlers run. A refused post means the loop has already ended, and there is nothing left to do.
void GtkShell::exit(int code) {
  auto* state = state_.get();
  (void)state_->loop->post("shell.exit", [state, code] { state->request_exit(code); });
}

support::MainThread& GtkShell::main_thread() { return *state_->loop; }

// The state keeps ownership of what these accessors return. This one and single_instance() give
// null when the caller of start() supplied no such facility; the three after them are filled in by
// the constructor.
platform::Autostart* GtkShell::autostart() { return state_->autostart.get(); }
platform::SingleInstance* GtkShell::single_instance() { return state_->single_instance.get(); }
platform::DeepLink* GtkShell::deep_link() { return state_->deep_link.get(); }
platform::Notifications* GtkShell::notifications() { return state_->notifier.get(); }
platform::Process* GtkShell::process() { return state_->process.get(); }

}  // namespace hesk::gtk
