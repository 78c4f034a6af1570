// Requests that no page may make, blocked inside WebKit before they leave
// the web process.
//
// The page's policy allows connections to the framework's HTTP IPC endpoint,
// http://ipc.localhost, which this backend never uses (commands travel over
// the script message handler). Left open, it would let a page reach whatever
// listens on the loopback's port 80. The filter blocks every request to that
// host, whatever its scheme or port, and leaves the policy's text as it is.
//
// WebKit compiles a filter asynchronously and keeps it in a file; the file
// lives in a private temporary folder only while it is compiled and loaded.
// UI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenda::desktop::gtk {

// The content-blocker rules, as WebKit reads them.
const std::string& request_filter_rules();

class RequestFilter : public std::enable_shared_from_this<RequestFilter> {
 public:
  // Starts compiling the rules.
  static std::shared_ptr<RequestFilter> compile();
  ~RequestFilter();
  RequestFilter(const RequestFilter&) = delete;
  RequestFilter& operator=(const RequestFilter&) = delete;

  // Adds the filter to `content`, then calls `then`: at once when the filter
  // is ready, else when it is. A filter that cannot be compiled is reported
  // once on stderr and `then` still runs: the page works, without the block.
  void apply(WebKitUserContentManager* content, std::function<void()> then);

 private:
  RequestFilter() = default;
  static void on_saved(GObject* store, GAsyncResult* result, gpointer self);

  bool ready_ = false;
  WebKitUserContentFilter* filter_ = nullptr;  // null until ready, or after a failure
  std::string folder_;
  struct Waiting {
    WebKitUserContentManager* content;  // a reference of ours
    std::function<void()> then;
  };
  std::vector<Waiting> waiting_;
};

}  // namespace quenda::desktop::gtk
