#include "web_window.hpp"

#include <gdk/gdkx.h>

#include <cmath>
#include <cstdio>

#include "page.hpp"
#include "quenda/desktop/gtk_backend.hpp"
#include "runtime.hpp"

namespace quenda::desktop::gtk {

namespace {

int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

std::int32_t to_physical(int logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// Under X11 a window can hold the keyboard focus through the pointer: while
// the focus is on the root window (no window manager, or one that leaves it
// there when no window has it), the window under the pointer has it. When
// that window is then given the focus itself (shown under the pointer and
// focused), GDK reports the end of the first kind of focus before the start
// of the second: a loss that is none. The X server says where the focus is.
bool focus_still_in(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return false;
  ::Window focus = 0;
  int revert_to = 0;
  XGetInputFocus(GDK_WINDOW_XDISPLAY(gdk), &focus, &revert_to);
  return focus == GDK_WINDOW_XID(gdk);
}

void add_main_frame_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The page asked for: an asset key, or an address on the page scheme.
Result<std::string> page_address(const std::string& url) {
  if (is_page_address(url)) return url;
  if (url.find(':') != std::string::npos && url.find(':') < url.find('/'))
    return Error("a window shows page assets only, not " + url);
  return page_url(url);
}

}  // namespace

WebWindow::WebWindow(GtkRuntime& runtime, std::string label) : runtime_(runtime), label_(std::move(label)) {}

Result<std::shared_ptr<WebWindow>> WebWindow::create(GtkRuntime& runtime, WebKitWebContext* web_context,
                                                     const WindowConfig& config) {
  QUENDA_TRY_ASSIGN(std::string address, page_address(config.url));
  std::shared_ptr<WebWindow> self(new WebWindow(runtime, config.label));
  self->address_ = std::move(address);

  // A window manager keeps a managed window, all of it, inside the work area:
  // a popover's transparent margin over the panel would move its card. An
  // override-redirect window is left where it is put, above the others. Only
  // X11 has them (a Wayland popup needs a parent window): elsewhere the
  // popover stays a top-level window.
  GdkDisplay* display = gdk_display_get_default();
  self->popover_ = config.popover && display != nullptr && GDK_IS_X11_DISPLAY(display);
  GtkWindow* window = GTK_WINDOW(gtk_window_new(self->popover_ ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
  self->window_ = GTK_WIDGET(window);
  // What it is to a compositor: a menu dropped from the panel.
  if (self->popover_) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DROPDOWN_MENU);
  const int width = static_cast<int>(std::lround(config.width));
  const int height = static_cast<int>(std::lround(config.height));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focused);
  if (config.transparent) {
    // An RGBA visual lets a compositing window manager blend the window with
    // what lies below; the window paints no background of its own.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(self->window_)))
      gtk_widget_set_visual(self->window_, visual);
    gtk_widget_set_app_paintable(self->window_, TRUE);
  }

  self->content_ = webkit_user_content_manager_new();
  add_main_frame_script(self->content_, page_api_script());
  if (!config.initialization_script.empty())
    add_main_frame_script(self->content_, config.initialization_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_, kMessageHandler,
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  self->view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                   self->content_, "settings", settings, nullptr));
  g_object_unref(settings);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(self->view_, &clear);
  }
  // A fixed-size window takes its size from its content's request.
  if (!config.resizable) gtk_widget_set_size_request(GTK_WIDGET(self->view_), width, height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
  gtk_widget_show(GTK_WIDGET(self->view_));

  gtk_widget_realize(self->window_);
  if (GdkWindow* gdk = gtk_widget_get_window(self->window_)) {
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (config.resizable) functions |= GDK_FUNC_RESIZE;
    if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
  self->scale_ = gtk_widget_get_scale_factor(self->window_);
  self->connect_signals();

  runtime.prepare_content(self->content_, [weak = std::weak_ptr<WebWindow>(self)] {
    if (auto window = weak.lock(); window && window->view_ != nullptr)
      webkit_web_view_load_uri(window->view_, window->address_.c_str());
  });
  if (config.visible) {
    gtk_widget_show(self->window_);
    if (config.focused) (void)self->set_focus();
  }
  return self;
}

WebWindow::~WebWindow() {
  if (window_ != nullptr) {
    disconnect_signals();
    gtk_widget_destroy(window_);
  }
  if (content_ != nullptr) g_object_unref(content_);
}

void WebWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // A context menu would offer Back, Reload and the like: not ours to offer.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);
}

void WebWindow::disconnect_signals() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
}

Result<void> WebWindow::alive() const {
  if (window_ == nullptr) return Error("window `" + label_ + "` was closed");
  return {};
}

Result<bool> WebWindow::is_visible() {
  QUENDA_TRY(alive());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<void> WebWindow::show() {
  QUENDA_TRY(alive());
  gtk_widget_show(window_);
  // No window manager raises an override-redirect window: one shown already
  // may lie below windows raised since.
  if (popover_) {
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
  }
  return {};
}

Result<void> WebWindow::hide() {
  QUENDA_TRY(alive());
  gtk_widget_hide(window_);
  return {};
}

Result<void> WebWindow::set_position(PhysicalPosition position) {
  QUENDA_TRY(alive());
  // GTK 3 places windows in logical pixels: physical divided by the window's
  // (integer) scale factor.
  const double scale = gtk_widget_get_scale_factor(window_);
  gtk_window_move(GTK_WINDOW(window_), to_logical(position.x, scale), to_logical(position.y, scale));
  return {};
}

Result<void> WebWindow::set_focus() {
  QUENDA_TRY(alive());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  if (popover_) {
    // No window manager hands an override-redirect window the focus: it takes
    // it, shown as presenting shows a window. Mapped without a manager in
    // between, it is viewable by the time the server reads the request.
    gtk_widget_show(window_);
    GdkDisplay* display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), RevertToParent,
                   gdk_x11_get_server_time(gdk));
    gdk_x11_display_error_trap_pop_ignored(display);
    return {};
  }
  // A fresh server time stamp: window managers that prevent focus stealing
  // honour a request only when it is as new as the user's last input.
  gtk_window_present_with_time(GTK_WINDOW(window_), gdk_x11_get_server_time(gdk));
  return {};
}

Result<double> WebWindow::scale_factor() {
  QUENDA_TRY(alive());
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

void WebWindow::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::deliver(WindowEvent event) {
  guarded([&] { runtime_.window_event(*this, event); });
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  WindowEvent event = CloseRequested{};
  guarded([&] { window->runtime_.window_event(*window, event); });
  return std::get<CloseRequested>(event).prevent_close ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // The runtime may hold the last reference; keep this alive to the end.
  const std::shared_ptr<WebWindow> keep = window->shared_from_this();
  window->disconnect_signals();
  window->window_ = nullptr;
  window->view_ = nullptr;
  window->deliver(Destroyed{});
  window->runtime_.window_destroyed(window->label_);
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WebWindow*>(self)->deliver(Focused{true});
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
  if (focus_still_in(widget)) return FALSE;
  static_cast<WebWindow*>(self)->deliver(Focused{false});
  return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const double scale = gtk_widget_get_scale_factor(widget);
  const PhysicalPosition position{to_physical(event->x, scale), to_physical(event->y, scale)};
  const PhysicalSize size{static_cast<std::uint32_t>(to_physical(event->width, scale)),
                          static_cast<std::uint32_t>(to_physical(event->height, scale))};
  if (window->position_ != position) {
    window->position_ = position;
    window->deliver(Moved{position});
  }
  if (window->size_ != size) {
    window->size_ = size;
    window->deliver(Resized{size});
  }
  return FALSE;
}

void WebWindow::on_scale_factor(GObject* object, GParamSpec*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  if (scale == window->scale_) return;
  window->scale_ = scale;
  window->deliver(ScaleFactorChanged{scale});
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && static_cast<WebWindow*>(self)->runtime_.is_page(uri))
        webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* window = static_cast<WebWindow*>(self);
  // Without this the window would stay blank for the rest of the run.
  std::fprintf(stderr, "desktop: the page of window `%s` %s; loading it again\n", window->label_.c_str(),
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
  webkit_web_view_load_uri(view, window->address_.c_str());
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  // The answer may come from any thread and at any time; WebKit's objects are
  // touched again only on the UI thread.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  std::weak_ptr<GtkRuntime> runtime = window->runtime_.weak_from_this();
  Resolver resolver([runtime, js, reply](bool ok, Json value) {
    std::string answer = command_reply(ok, value);
    auto alive = runtime.lock();
    // When the loop has ended the page ends with the process: nothing to answer.
    if (!alive) return;
    alive->post([js, reply, answer = std::move(answer)] {
      JSCValue* result = jsc_value_new_string(js, answer.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  guarded([&] { window->runtime_.page_command(window->label_, text, std::move(resolver)); });
  return TRUE;
}

}  // namespace quenda::desktop::gtk
