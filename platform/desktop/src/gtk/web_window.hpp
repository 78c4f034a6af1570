// A window of the GTK backend: a GtkWindow holding one WebKitWebView.
//
// The web view shows a page asset; the page API script and the window's
// initialization script are injected into its main frame at document start,
// in that order, before any script of the page. The page may navigate only
// to the page scheme's HTML assets (never to a missing one's answer) and may
// open no window; requests to the IPC host are blocked (request_filter.hpp).
//
// UI thread only, except label(). The runtime keeps the window until GTK
// destroys it (a close request nobody prevented); handles kept elsewhere then
// fail every operation.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

class GtkRuntime;

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  static Result<std::shared_ptr<WebWindow>> create(GtkRuntime& runtime, WebKitWebContext* web_context,
                                                   const WindowConfig& config);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_position(PhysicalPosition position) override;
  Result<void> set_focus() override;
  Result<double> scale_factor() override;

  // Runs `script` in the page's main frame, result ignored.
  void run_script(const std::string& script);

 private:
  WebWindow(GtkRuntime& runtime, std::string label);
  Result<void> alive() const;
  void connect_signals();
  void disconnect_signals();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  void deliver(WindowEvent event);

  GtkRuntime& runtime_;
  const std::string label_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // a reference of ours
  std::string address_;
  // Last geometry reported, physical pixels; events fire on change only.
  std::optional<PhysicalPosition> position_;
  std::optional<PhysicalSize> size_;
  double scale_ = 1.0;
  bool popover_ = false;  // WindowConfig::popover, on X11: override-redirect
};

}  // namespace quenda::desktop::gtk
