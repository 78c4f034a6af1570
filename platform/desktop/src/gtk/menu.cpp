// Menu items and menus of the GTK backend, and the GtkMenu that XEmbed icons
// pop up.
#include "menu.hpp"

#include <algorithm>

#include "tray.hpp"
#include "tray_util.hpp"

namespace quenda::desktop::gtk {

namespace {

// Builds checked menu items and menus and shows them as GtkMenus. A new text enters through
// TrayMenuItem::set_text and goes out to the listeners, among them the one NativeMenu registers
// through its MenuWatch to relabel its widgets. A choice travels the other way: GTK's "activate"
// signal reaches on_item_activate, which reads the item id off the widget and calls the handler.
// Entries are checked when a menu is made, because the display code casts items to TrayMenuItem
// and uses the result without a null test.
class TrayMenu final : public Menu {
 public:
  explicit TrayMenu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}
  const std::vector<MenuEntry>& entries() const override { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

// Set on every GtkMenuItem: the id of the item it shows.
constexpr const char* kItemIdKey = "quenda-menu-item-id";

}  // namespace

// ---- items and menus ----------------------------------------------------------------

Result<void> TrayMenuItem::set_text(std::string text) {
  // Checked before anything is stored, so a refused text leaves the old one in place and calls no
  // listener.
  QUENDA_TRY(check_text(text, "menu item text"));
  text_ = std::move(text);
  // A listener may unlisten (its tray being dropped) while we call it.
  const auto listeners = listeners_;
  for (const auto& [token, listener] : listeners) listener(*this);
  return {};
}

// Tokens count up and are not reused after unlisten: after tokens 1 and 2, removing 1 still makes
// the next one 3, so an old token cannot remove a newer listener.
std::uint64_t TrayMenuItem::listen(Listener listener) {
  const std::uint64_t token = next_token_++;
  listeners_.emplace_back(token, std::move(listener));
  return token;
}

// A token that is not in the list changes nothing.
void TrayMenuItem::unlisten(std::uint64_t token) {
  std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

TrayMenuItem* tray_menu_item(const MenuItemPtr& item) { return dynamic_cast<TrayMenuItem*>(item.get()); }

namespace {

// Positions in the errors count from 1 and include separators: for an item, a separator and an
// empty handle, the error names entry 3. The empty handle must be caught first, since the second
// message calls id() on the item.
Result<void> check_entries(const std::vector<MenuEntry>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* item = std::get_if<MenuItemPtr>(&entries[i]);
    if (item == nullptr) continue;
    if (!*item) return Error("menu entry " + std::to_string(i + 1) + " is an empty item handle");
    if (tray_menu_item(*item) == nullptr) {
      return Error("menu entry " + std::to_string(i + 1) + " (\"" + (*item)->id() +
                   "\") was not made by this desktop backend");
    }
  }
  return {};
}

}  // namespace

Result<void> check_menu(const Menu& menu) { return check_entries(menu.entries()); }

Result<MenuItemPtr> make_menu_item(std::string id, std::string text, bool enabled) {
  QUENDA_TRY(check_text(text, "menu item text"));
  return MenuItemPtr(std::make_shared<TrayMenuItem>(std::move(id), std::move(text), enabled));
}

Result<MenuPtr> make_menu(std::vector<MenuEntry> entries) {
  QUENDA_TRY(check_entries(entries));
  return MenuPtr(std::make_shared<TrayMenu>(std::move(entries)));
}

// ---- MenuWatch ----------------------------------------------------------------------

MenuWatch::MenuWatch(MenuPtr menu, TrayMenuItem::Listener changed) : menu_(std::move(menu)) {
  // Without a menu there is nothing to follow, and tokens_ stays empty.
  if (!menu_) return;
  for (const auto& entry : menu_->entries()) {
    const auto* handle = std::get_if<MenuItemPtr>(&entry);
    if (handle == nullptr) continue;
    TrayMenuItem* item = tray_menu_item(*handle);
    // An item listed twice is still watched once.
    const bool seen = std::any_of(tokens_.begin(), tokens_.end(),
                                  [item](const auto& token) { return token.first == item; });
    if (item != nullptr && !seen) tokens_.emplace_back(item, item->listen(changed));
  }
}

// Items are shared and may outlive this watch, so its listeners have to be taken off them one by
// one.
MenuWatch::~MenuWatch() {
  // `menu_` keeps the items alive until here.
  for (const auto& [item, token] : tokens_) item->unlisten(token);
}

// ---- NativeMenu ---------------------------------------------------------------------

NativeMenu::NativeMenu(MenuPtr menu, MenuActivate on_activate)
    : entries_(menu), on_activate_(std::move(on_activate)), watch_(menu, [this](const TrayMenuItem& item) {
        // Goes through all widgets without stopping at the first match: an item listed twice is
        // watched once but has two widgets, and both need the new label.
        for (const auto& [shown, widget] : widgets_) {
          if (shown == &item) gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.text().c_str());
        }
      }) {
  menu_ = GTK_MENU(gtk_menu_new());
  // Takes a reference of our own, so menu_ remains a valid pointer through gtk_widget_destroy in
  // the destructor, which gives the reference back afterwards.
  g_object_ref_sink(menu_);
  if (entries_) {
    for (const auto& entry : entries_->entries()) {
      GtkWidget* widget = nullptr;
      if (const auto* handle = std::get_if<MenuItemPtr>(&entry)) {
        const TrayMenuItem* item = tray_menu_item(*handle);
        widget = gtk_menu_item_new_with_label(item->text().c_str());
        gtk_widget_set_sensitive(widget, item->enabled());
        // The widget owns this copy of the id and releases it with g_free when the data goes away.
        g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item->id().c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
        // Pointers are enough here: entries_ keeps the item alive, and the widget belongs to
        // menu_.
        widgets_.emplace_back(item, widget);
      } else {
        widget = gtk_separator_menu_item_new();
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
  }
  gtk_widget_show_all(GTK_WIDGET(menu_));
}

NativeMenu::~NativeMenu() {
  // The handlers carry a raw `this`, so they are disconnected before the widgets are destroyed; a
  // widget kept alive by another reference must not call back into a dead NativeMenu.
  for (const auto& [item, widget] : widgets_) g_signal_handlers_disconnect_by_data(widget, this);
  gtk_widget_destroy(GTK_WIDGET(menu_));
  g_object_unref(menu_);
}

void NativeMenu::popup(const GdkEvent* trigger) { gtk_menu_popup_at_pointer(menu_, trigger); }

// The last use of `self` is the copy of the handler; nothing may touch it after the call.
void NativeMenu::on_item_activate(GtkMenuItem* widget, gpointer self) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemIdKey));
  if (id == nullptr) return;
  // Copies: the handler may drop the tray, and this menu with it.
  const std::string item_id(id);
  const MenuActivate handler = static_cast<NativeMenu*>(self)->on_activate_;
  if (handler) handler(item_id);
}

}  // namespace quenda::desktop::gtk
