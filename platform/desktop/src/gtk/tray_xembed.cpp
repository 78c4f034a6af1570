// Tray icons for panels without a StatusNotifierWatcher: an XEmbed icon
// (GtkStatusIcon) and a GtkMenu.
//
// GtkStatusIcon is deprecated in GTK 3 but is still GTK's only XEmbed tray
// icon; the deprecation warnings are silenced around its calls only.
//
// GDK reports root coordinates and the icon's geometry in application pixels;
// events and rect() are in physical pixels, so both are multiplied by the
// screen's scale factor (one factor for the whole X screen).
#include <gdk/gdkx.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "menu.hpp"
#include "tray_backends.hpp"
#include "tray_util.hpp"

namespace quenda::desktop::gtk {

namespace {

std::int32_t to_physical(double application_pixels, int scale) {
  return static_cast<std::int32_t>(std::lround(application_pixels * scale));
}

GdkPixbuf* to_pixbuf(const Image& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class XembedTray final : public Tray, public std::enable_shared_from_this<XembedTray> {
 public:
  XembedTray(const App& app, const TrayBuilder& builder)
      : app_(app),
        id_(builder.id),
        menu_on_left_click_(builder.menu_on_left_click && builder.menu != nullptr),
        on_menu_event_(builder.on_menu_event),
        on_tray_event_(builder.on_tray_event),
        icon_(gtk_status_icon_new()) {
    // The name becomes the embedded window's class, by which panels tell icons
    // apart; it must be set before the icon is first shown.
    gtk_status_icon_set_name(icon_, (program_name() + "-" + id_).c_str());
    gtk_status_icon_set_title(icon_, program_title().c_str());
    if (builder.icon) set_pixbuf(*builder.icon);
    set_tooltip_text(builder.tooltip);
    if (builder.menu) {
      menu_ = std::make_unique<NativeMenu>(builder.menu, [this](const std::string& item_id) {
        const auto handler = on_menu_event_;  // the handler may drop this tray
        App app = app_;
        if (handler) handler(app, item_id);
      });
    }
  }

  void start() {
    for (const char* signal : {"button-press-event", "button-release-event"}) {
      g_signal_connect_data(
          icon_, signal, G_CALLBACK(on_button), weak_data(shared_from_this()),
          [](gpointer data, GClosure*) { free_weak_data<XembedTray>(data); }, GConnectFlags{});
    }
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~XembedTray() override {
    g_signal_handlers_disconnect_matched(icon_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_button), nullptr);
    gtk_status_icon_set_visible(icon_, FALSE);
    menu_.reset();
    g_object_unref(icon_);
  }

  const std::string& id() const override { return id_; }

  Result<void> set_icon(const Image& icon) override {
    QUENDA_TRY(check_icon(icon));
    set_pixbuf(icon);
    return {};
  }

  Result<void> set_tooltip(std::string tooltip) override {
    QUENDA_TRY(check_text(tooltip, "tray tooltip"));
    set_tooltip_text(tooltip);
    return {};
  }

  // Read anew each time: the tray host places and sizes the icon when it
  // embeds it, and may move it later. Zero-sized until embedded.
  Result<std::optional<Rect>> rect() override { return std::optional<Rect>(geometry()); }

 private:
  void set_pixbuf(const Image& icon) {
    GdkPixbuf* pixbuf = to_pixbuf(icon);
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
  }

  void set_tooltip_text(const std::string& text) {
    gtk_status_icon_set_tooltip_text(icon_, text.empty() ? nullptr : text.c_str());
  }

  static int scale_factor(GdkScreen* screen) {
    GdkWindow* root = gdk_screen_get_root_window(screen);
    return root != nullptr ? gdk_window_get_scale_factor(root) : 1;
  }

  Rect geometry() const {
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    // Before embedding GTK reports the unplaced 1 x 1 window it has, and just
    // after, the host has reparented that window but not yet sized it: 1 x 1
    // is no icon yet, only a point where it will be.
    if (!gtk_status_icon_is_embedded(icon_) ||
        !gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr) || screen == nullptr ||
        area.width <= 1 || area.height <= 1) {
      return Rect{};
    }
    const int scale = scale_factor(screen);
    return Rect{PhysicalPosition{area.x * scale, area.y * scale},
                PhysicalSize{static_cast<std::uint32_t>(area.width * scale),
                             static_cast<std::uint32_t>(area.height * scale)}};
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto self = lock_weak_data<XembedTray>(data);
    if (self) self->button(event);
    // Handled here: GtkStatusIcon's own reaction ("activate", "popup-menu")
    // is not wanted.
    return TRUE;
  }

  void button(GdkEventButton* event) {
    MouseButton button;
    switch (event->button) {
      case GDK_BUTTON_PRIMARY:
        button = MouseButton::left;
        break;
      case GDK_BUTTON_MIDDLE:
        button = MouseButton::middle;
        break;
      case GDK_BUTTON_SECONDARY:
        button = MouseButton::right;
        break;
      default:
        return;  // side buttons, wheel
    }
    const bool pressed = event->type == GDK_BUTTON_PRESS;
    // The right button pops the menu; with the menu on a left click, the left
    // button does instead and its clicks are no icon events.
    const bool menu_button =
        button == MouseButton::right || (button == MouseButton::left && menu_on_left_click_);
    if (menu_ && menu_button && pressed) {
      menu_->popup(reinterpret_cast<GdkEvent*>(event));
    }
    if (button == MouseButton::left && menu_on_left_click_) return;

    const int scale = scale_factor(gdk_window_get_screen(event->window));
    const PhysicalPosition at{to_physical(event->x_root, scale), to_physical(event->y_root, scale)};
    const Rect icon = geometry();
    switch (event->type) {
      case GDK_BUTTON_PRESS:
        deliver(TrayClick{at, icon, button, MouseButtonState::down});
        break;
      case GDK_BUTTON_RELEASE:
        deliver(TrayClick{at, icon, button, MouseButtonState::up});
        break;
      case GDK_2BUTTON_PRESS:
        deliver(TrayDoubleClick{at, icon, button});
        break;
      default:
        break;  // triple clicks
    }
  }

  void deliver(const TrayEvent& event) {
    const auto handler = on_tray_event_;  // the handler may drop this tray
    App app = app_;
    if (handler) handler(app, event);
  }

  App app_;
  std::string id_;
  bool menu_on_left_click_;
  std::function<void(App&, const std::string&)> on_menu_event_;
  std::function<void(App&, const TrayEvent&)> on_tray_event_;
  GtkStatusIcon* icon_;
  std::unique_ptr<NativeMenu> menu_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

bool xembed_tray_host_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

namespace {

// GDK stops drawing a top-level window while it maps it and resumes when the
// server says it is mapped. The icon's window is mapped by the tray host that
// embeds it, not by GDK, and whether GDK had stopped drawing it by then
// depends on how soon the host maps it: when it had not, the notice resumes
// what was never stopped, and GDK reports a critical error (at nearly every
// embedding) after refusing to, which leaves nothing amiss. That report alone
// is dropped; every other one goes on as before.
void drop_embedding_report(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  if (message != nullptr && std::strstr(message, "gdk_window_thaw_toplevel_updates") != nullptr) return;
  g_log_default_handler(domain, level, message, data);
}

}  // namespace

Result<TrayPtr> make_xembed_tray(const App& app, const TrayBuilder& builder) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    return Error("an XEmbed tray icon needs an X display");
  }
  static std::once_flag filtered;
  std::call_once(filtered,
                 [] { g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, drop_embedding_report, nullptr); });
  auto tray = std::make_shared<XembedTray>(app, builder);
  tray->start();
  return TrayPtr(std::move(tray));
}

}  // namespace quenda::desktop::gtk
