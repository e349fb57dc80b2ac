// The program's windows as GTK windows, each holding one WebKit view of its page.

#include <algorithm>

#include <cmath>
#include <utility>
#include "desktop/bridge/gtk/log_targets.h"

#include <fmt/format.h>

#include "desktop/bridge/gtk/detail/shell_state.h"
#include "desktop/shell/logging/panic_guard.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::gtk::detail {
namespace {

// What the GTK signal handlers get: the shell's state and the window they belong to.
struct SignalContext {
  // Borrowed, not owned: the shell state must outlive every window whose signals carry this
  // context.
  GtkShellState* state;
  // An id and not a record pointer, so a signal that arrives once the record is gone finds nothing
  // instead of following a stale pointer.
  std::uint64_t id;
};

// GLib calls this when the closure of one connection goes away, so a context lives exactly as long
// as its handler can still be called.
void free_context(gpointer data, GClosure*) { delete static_cast<SignalContext*>(data); }

bool same_origin(std::string_view uri, std::string_view origin) {
  return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() &&
                           (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* context = static_cast<SignalContext*>(data);
  context->state->close_window(context->id);
  return TRUE;  // close_window destroys the window itself when nobody kept it
}

// Runs for every way the window can be destroyed, so the shell's list drops the record even when
// the destruction did not start in close_window.
void on_destroy(GtkWidget*, gpointer data) {
  auto* context = static_cast<SignalContext*>(data);
  context->state->forget_window(context->id);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* context = static_cast<SignalContext*>(data);
  // GTK 3 has no getter for minimised or fullscreen, so the newest state mask is kept here for
  // is_minimised and is_fullscreen. The record may be missing, hence the test.
  if (WindowRecord* w = context->state->window_by_id(context->id)) w->desktop_state = event->new_window_state;
  // FALSE lets the other handlers of the event run too.
  return FALSE;
}

// The view stays on the program's origin: anything else goes to the link opener.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* context = static_cast<SignalContext*>(data);
  // Response decisions are left to WebKit's default by returning FALSE. The test must also stand
  // before the cast below, which holds only for the two navigation kinds.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A std::string cannot be built from a null pointer. An empty address never reaches the opener
  // further down.
  std::string uri = uri_text ? uri_text : "";
  std::string origin = context->state->hub.bridge().origin();
  // Only a navigation inside the view may go on. A link of the program's own origin that asks for
  // a new window fails the first half of the test and goes to the link opener like a foreign one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same_origin(uri, origin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The decision is settled before the opener runs, so the view stays on its page whatever the
  // opener does. The TRUE at the end tells WebKit that no further answer will come.
  webkit_policy_decision_ignore(decision);
  WindowRecord* w = context->state->window_by_id(context->id);
  // The label serves the log lines alone, so a window already forgotten gets a question mark and
  // the link is still handled.
  std::string label = w ? w->properties.label : std::string("?");
  if (context->state->open_external && !uri.empty()) {
    support::log::info(kGtkLog,
                       fmt::format("[window] {}: a link away from the program went to the link opener", label));
    // The copy keeps the callable alive for the whole call, even if open_external is replaced
    // while it runs.
    auto opener = context->state->open_external;
    shell::run_guarded_callback("window.open_external", [&] { opener(uri); });
  } else {
    support::log::warn(kGtkLog, fmt::format("[window] {}: a link away from the program was dropped", label));
  }
  return TRUE;
}

// A request for a new view (window.open, a target=_blank link) never gets one.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Never below 1, so to_logical cannot divide by zero.
int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// The double parameter keeps the division from being cut to a whole number first. Halves round
// away from zero: 301 at scale 2 is 150.5 and gives 151, and -3 gives -2.
int to_logical(double physical, int scale) { return static_cast<int>(std::lround(physical / scale)); }

// GDK reports monitors in logical pixels while the record holds physical ones, so position and
// size are both multiplied: a monitor at x 1920 with a width of 1280 and scale 2 becomes x 3840
// and width 2560. A monitor without a model keeps the default name.
platform::Monitor monitor_record(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  platform::Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  m.position = {area.x * scale, area.y * scale};
  m.size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)};
  m.scale_factor = scale;
  return m;
}

// A handle to a window that may already be gone. It holds the window's id, never its record, and
// looks the record up anew inside on_loop for each call that touches the window. After the window
// has closed, such calls return an error with the window's label in it, while label() still
// answers from its own copy.
class GtkWindowHandle final : public platform::Window {
 public:
  GtkWindowHandle(std::shared_ptr<GtkShellState> state, std::string label, std::uint64_t id)
      : state_(std::move(state)), label_(std::move(label)), id_(id) {}

  const std::string& label() const override { return label_; }
  // Asks on_loop directly instead of going through with, because a missing window is an answer
  // here and not an error. A failure of on_loop itself also reads as not open.
  bool is_open() const override {
    auto open = state_->on_loop<bool>(
        "window.is_open", [this]() -> support::Result<bool> { return state_->window_by_id(id_) != nullptr; });
    return open && *open;
  }

  support::Result<void> show() override {
    return with<void>("window.show", [](WindowRecord& w) -> support::Result<void> {
      // show_all and not a plain show: a window created invisible has a view that was never shown
      // either, and it would come up empty.
      gtk_widget_show_all(w.window);
      return support::ok();
    });
  }
  support::Result<void> hide() override {
    return with<void>("window.hide", [](WindowRecord& w) -> support::Result<void> {
      gtk_widget_hide(w.window);
      return support::ok();
    });
  }
  support::Result<void> minimise() override {
    return with<void>("window.minimise", [](WindowRecord& w) -> support::Result<void> {
      gtk_window_iconify(GTK_WINDOW(w.window));
      return support::ok();
    });
  }
  support::Result<void> unminimise() override {
    return with<void>("window.unminimise", [](WindowRecord& w) -> support::Result<void> {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      return support::ok();
    });
  }
  support::Result<void> set_focus() override {
    return with<void>("window.set_focus", [](WindowRecord& w) -> support::Result<void> {
      gtk_window_present(GTK_WINDOW(w.window));
      // Raising the window does not say which widget gets the keys, so the view is given the focus
      // as well.
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
      return support::ok();
    });
  }
  support::Result<bool> is_visible() override {
    // GTK's own visible flag, which hide clears and minimising does not: a minimised window still
    // counts as visible.
    return with<bool>("window.is_visible",
                      [](WindowRecord& w) -> support::Result<bool> { return gtk_widget_get_visible(w.window) != 0; });
  }
  support::Result<bool> is_minimised() override {
    return with<bool>("window.is_minimised", [](WindowRecord& w) -> support::Result<bool> {
      // Read from the mask on_window_state stored last, so straight after minimise the old answer
      // can stand until the desktop's event has arrived.
      return (w.desktop_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  support::Result<bool> is_focused() override {
    return with<bool>("window.is_focused", [](WindowRecord& w) -> support::Result<bool> {
      return gtk_window_is_active(GTK_WINDOW(w.window)) != 0;
    });
  }
  support::Result<bool> is_fullscreen() override {
    return with<bool>("window.is_fullscreen", [](WindowRecord& w) -> support::Result<bool> {
      return (w.desktop_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
  }
  support::Result<void> set_fullscreen(bool on) override {
    return with<void>("window.set_fullscreen", [on](WindowRecord& w) -> support::Result<void> {
      // Both calls are requests to the window manager; is_fullscreen changes only when the
      // matching state event comes in.
      if (on) {
        gtk_window_fullscreen(GTK_WINDOW(w.window));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(w.window));
      }
      return support::ok();
    });
  }
  support::Result<void> set_always_on_top(bool on) override {
    return with<void>("window.set_always_on_top", [on](WindowRecord& w) -> support::Result<void> {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      return support::ok();
    });
  }
  support::Result<void> set_visible_on_all_workspaces(bool on) override {
    return with<void>("window.set_visible_on_all_workspaces", [on](WindowRecord& w) -> support::Result<void> {
      if (on) {
        gtk_window_stick(GTK_WINDOW(w.window));
      } else {
        gtk_window_unstick(GTK_WINDOW(w.window));
      }
      return support::ok();
    });
  }
  support::Result<void> set_ignore_cursor_events(bool ignore) override {
    return with<void>("window.set_ignore_cursor_events", [ignore](WindowRecord& w) -> support::Result<void> {
      // An empty input shape lets every click through to what lies below; none restores it.
      if (ignore) {
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(w.window, nothing);
        // GTK keeps its own copy of the region, so ours is released at once.
        cairo_region_destroy(nothing);
      } else {
        gtk_widget_input_shape_combine_region(w.window, nullptr);
      }
      return support::ok();
    });
  }
  support::Result<double> scale_factor() override {
    return with<double>("window.scale_factor",
                        [](WindowRecord& w) -> support::Result<double> { return scale_of(w.window); });
  }
  support::Result<platform::PhysicalPosition> outer_position() override {
    return with<platform::PhysicalPosition>("window.outer_position",
                                            [](WindowRecord& w) -> support::Result<platform::PhysicalPosition> {
                                              int x = 0;
                                              int y = 0;
                                              gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
                                              int scale = scale_of(w.window);
                                              // GTK answers in logical pixels: (100, 50) at scale
                                              // 2 is returned as (200, 100).
                                              return platform::PhysicalPosition{x * scale, y * scale};
                                            });
  }
  support::Result<platform::PhysicalSize> inner_size() override {
    return with<platform::PhysicalSize>("window.inner_size",
                                        [](WindowRecord& w) -> support::Result<platform::PhysicalSize> {
                                          int width = 0;
                                          int height = 0;
                                          // GTK leaves the window manager's title bar and borders
                                          // out of this size, which makes it the inner one.
                                          gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
                                          int scale = scale_of(w.window);
                                          return platform::PhysicalSize{static_cast<std::uint32_t>(width * scale),
                                                                        static_cast<std::uint32_t>(height * scale)};
                                        });
  }
  support::Result<platform::PhysicalSize> outer_size() override {
    return with<platform::PhysicalSize>("window.outer_size",
                                        [](WindowRecord& w) -> support::Result<platform::PhysicalSize> {
                                          int scale = scale_of(w.window);
                                          GdkWindow* native = gtk_widget_get_window(w.window);
                                          int width = 0;
                                          int height = 0;
                                          // The frame can be asked for only once the window is on
                                          // screen. Before that the plain window size stands in,
                                          // so outer and inner size are then equal.
                                          if (native && gtk_widget_get_mapped(w.window)) {
                                            GdkRectangle frame;
                                            gdk_window_get_frame_extents(native, &frame);
                                            width = frame.width;
                                            height = frame.height;
                                          } else {
                                            gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
                                          }
                                          return platform::PhysicalSize{static_cast<std::uint32_t>(width * scale),
                                                                        static_cast<std::uint32_t>(height * scale)};
                                        });
  }
  support::Result<void> set_position(platform::Position position) override {
    return with<void>("window.set_position", [position](WindowRecord& w) -> support::Result<void> {
      int scale = scale_of(w.window);
      int x = 0;
      int y = 0;
      // GTK moves windows in logical pixels, so a logical position is only rounded, while a
      // physical one is divided by the scale: (400, 250) at scale 2 moves the window to (200,
      // 125).
      if (const auto* logical = std::get_if<platform::LogicalPosition>(&position)) {
        x = static_cast<int>(std::lround(logical->x));
        y = static_cast<int>(std::lround(logical->y));
      } else {
        const auto& physical = std::get<platform::PhysicalPosition>(position);
        x = to_logical(physical.x, scale);
        y = to_logical(physical.y, scale);
      }
      gtk_window_move(GTK_WINDOW(w.window), x, y);
      return support::ok();
    });
  }
  support::Result<void> set_size(platform::Size size) override {
    return with<void>("window.set_size", [size](WindowRecord& w) -> support::Result<void> {
      int scale = scale_of(w.window);
      int width = 0;
      int height = 0;
      if (const auto* logical = std::get_if<platform::LogicalSize>(&size)) {
        width = static_cast<int>(std::lround(logical->width));
        height = static_cast<int>(std::lround(logical->height));
      } else {
        const auto& physical = std::get<platform::PhysicalSize>(size);
        width = to_logical(physical.width, scale);
        height = to_logical(physical.height, scale);
      }
      // Tested after rounding, since that is what GTK would get: a logical width of 0.4 rounds to
      // 0 and is refused, and so is a physical width of 1 at scale 4. Nothing has been changed yet
      // when the error is returned.
      if (width <= 0 || height <= 0) return std::unexpected(std::string("a window size must be above zero"));
      // A window the user may not resize takes its size from its content's request.
      if (!w.properties.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.view), width, height);
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
      return support::ok();
    });
  }
  support::Result<std::optional<platform::Monitor>> current_monitor() override {
    return with<std::optional<platform::Monitor>>(
        "window.current_monitor", [](WindowRecord& w) -> support::Result<std::optional<platform::Monitor>> {
          // A window not yet realised has no GdkWindow, and so no monitor. The caller then gets an
          // empty optional, not an error.
          GdkWindow* native = gtk_widget_get_window(w.window);
          GdkMonitor* monitor =
              native ? gdk_display_get_monitor_at_window(gtk_widget_get_display(w.window), native) : nullptr;
          if (!monitor) return std::optional<platform::Monitor>();
          return std::optional<platform::Monitor>(monitor_record(monitor));
        });
  }
  support::Result<std::string> url() override {
    return with<std::string>("window.url", [](WindowRecord& w) -> support::Result<std::string> {
      const char* uri = webkit_web_view_get_uri(w.view);
      if (!uri) return std::unexpected(std::string("the window has no page yet"));
      // Copied into a string because the text belongs to the view and may change with its next
      // navigation.
      return std::string(uri);
    });
  }
  support::Result<void> start_dragging() override {
    return with<void>("window.start_dragging", [](WindowRecord& w) -> support::Result<void> {
      GdkDisplay* display = gtk_widget_get_display(w.window);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0;
      int y = 0;
      // The drag needs the pointer's place on the screen, not within the window, and the device
      // gives it in those root coordinates.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Zero, GDK's "current time", when no event is being handled at this moment.
      guint32 time = gtk_get_current_event_time();
      // Button 1 is the primary one: the window manager moves the window for as long as it is
      // held.
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, time);
      return support::ok();
    });
  }
  support::Result<void> close() override {
    std::uint64_t id = id_;
    auto* state = state_.get();
    return with<void>("window.close", [state, id](WindowRecord&) -> support::Result<void> {
      // Takes the same path as the title bar's close button in on_delete, so the close handlers
      // have their say here too. Success therefore means the request was handled, not that the
      // window is gone. The record is not touched afterwards, since closing may have removed it.
      state->close_window(id);
      return support::ok();
    });
  }
  support::Result<void> on_close_requested(platform::CloseRequestedHandler handler) override {
    return with<void>("window.on_close_requested", [handler = std::move(handler)](WindowRecord& w) mutable {
      // Handlers add up; a new one does not replace those before it. Moving the handler out leaves
      // the lambda empty, so it must run no more than once.
      w.close_handlers.push_back(std::move(handler));
      return support::Result<void>(support::ok());
    });
  }

 private:
  // The shared path of the calls above: enter on_loop under the given label, find the record by
  // id, then apply the operation to it. Lookup and use sit in the same task, so no other task on
  // the loop can remove the record between them. The lambda captures this, so the handle must stay
  // alive until on_loop returns.
  template <class T>
  support::Result<T> with(const char* label, std::function<support::Result<T>(WindowRecord&)> apply) {
    return state_->on_loop<T>(label, [this, apply = std::move(apply)]() -> support::Result<T> {
      WindowRecord* w = state_->window_by_id(id_);
      if (!w) return std::unexpected(window_gone_text(label_));
      return apply(*w);
    });
  }

  // Shared, so the shell's state lasts at least as long as any handle to one of its windows.
  std::shared_ptr<GtkShellState> state_;
  std::string label_;
  // Ids count up with each window, so a later window with the same label is not mistaken for this
  // one.
  std::uint64_t id_;
};

}  // namespace

// Builds the window, its view and its record, and hands the record to state.windows; the returned
// pointer is borrowed from there. GTK is called directly and not through on_loop, so the caller
// must already be on the main loop's thread.
support::Result<WindowRecord*> create_window(GtkShellState& state, const platform::WindowProperties& p) {
  // The one step that can fail comes first: on an error no id has been used up and no GTK object
  // exists that would need releasing.
  TRY_ASSIGN(std::string script, state.hub.bridge().window_script(p.label));
  auto record = std::make_unique<WindowRecord>();
  record->id = state.next_window_id++;
  record->properties = p;

  // The token in the script reaches pages of the program's own origin only. WebKit's patterns
  // cannot name a port, so the pattern keeps the script to the loopback host and the script
  // itself checks the exact origin (the port) before it installs anything.
  std::string origin = state.hub.bridge().origin();
  std::string allowed = "http://127.0.0.1/*";
  // Dumping the origin as JSON yields a quoted and escaped JavaScript literal. The newline before
  // the closing brace matters: without it, a script ending in a line comment would swallow the
  // brace.
  script = fmt::format("if (window.location.origin === {}) {{\n{}\n}}\n", support::json::Value(origin).dump(), script);
  // WebKit reads the list up to the null pointer at its end.
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Top frame only, so a frame embedded in the page does not get the script, and at document
  // start, so it has run before the page's own scripts look for what it installs.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // The context and the content manager can be set only while the view is constructed, which is
  // why the properties are passed here and not through setters later.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view holds its own references by now; these two release the ones from creation.
  g_object_unref(content);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), p.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), p.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), p.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), p.always_on_top);
  if (p.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), p.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), p.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), p.focused);
  if (p.transparent) {
    // The window needs a visual with an alpha channel before it is realised, and the view
    // must not paint its own white background.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, rgba);
    }
    // Keeps GTK from painting the theme's background behind the clear view.
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  platform::LogicalSize size = p.inner_size.value_or(GtkShell::kDefaultInnerSize);
  int width = static_cast<int>(std::lround(size.width));
  int height = static_cast<int>(std::lround(size.height));
  // GTK ignores the default size of a window that cannot be resized, so there the view's size
  // request decides, as it does in set_size.
  if (p.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  }
  if (p.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(p.min_inner_size->width));
    hints.min_height = static_cast<int>(std::lround(p.min_inner_size->height));
    // The flag names the minimum alone, so GTK does not read the zeroed fields of the struct as
    // limits.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (p.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(p.position->x)),
                    static_cast<int>(std::lround(p.position->y)));
  } else {
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  }
  // The window takes over the view's floating reference and destroys the view along with itself;
  // the pointers in the record own nothing.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Every connection gets a context of its own, because free_context deletes one per closure; a
  // shared one would be deleted several times.
  auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new SignalContext{&state, record->id}, free_context,
                          GConnectFlags(0));
  };
  connect(window, "delete-event", G_CALLBACK(on_delete));
  connect(window, "destroy", G_CALLBACK(on_destroy));
  connect(window, "window-state-event", G_CALLBACK(on_window_state));
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(view, "create", G_CALLBACK(on_create));
  // Hooked in before the window is first shown, so that on a screen without a compositor the first
  // frame already gives a cut.
  if (p.transparent) cut_to_painted_area(window, view);

  record->window = window;
  record->view = view;
  std::string address = origin + "/" + p.url;
  // Loaded after the handlers are connected, so the first page passes through on_decide_policy as
  // well. The slash is added here, so p.url comes without one: "main.html" gives origin/main.html,
  // while "/main.html" would give a double slash.
  webkit_web_view_load_uri(view, address.c_str());
  // A window that starts hidden loads its page all the same and waits for show.
  if (p.visible) gtk_widget_show_all(window);
  // Until this line window_by_id cannot find the window, which is one more case for the null tests
  // in the handlers.
  state.windows.push_back(std::move(record));
  // The list holds pointers to records, so this address stays valid while the list grows and until
  // the record is dropped.
  return state.windows.back().get();
}

// Copies the label and the id out of the record, so the handle does not depend on the record's
// lifetime.
std::shared_ptr<platform::Window> window_handle(std::shared_ptr<GtkShellState> state, const WindowRecord& record) {
  return std::make_shared<GtkWindowHandle>(std::move(state), record.properties.label, record.id);
}

platform::Monitor monitor_of(GdkMonitor* monitor) { return monitor_record(monitor); }

}  // namespace hesk::gtk::detail
