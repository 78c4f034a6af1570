#include "request_filter.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace quenda::desktop::gtk {

const std::string& request_filter_rules() {
  // Any scheme (http, https, ws, wss), with or without user information, the
  // host with or without its final dot, then a port or the path. URLs reach
  // the filter parsed, so the host is in lower case.
  static const std::string rules = R"JSON([
  {
    "trigger": { "url-filter": "^[a-z]+://([^/]*@)?ipc\\.localhost\\.?[:/]" },
    "action": { "type": "block" }
  }
])JSON";
  return rules;
}

std::shared_ptr<RequestFilter> RequestFilter::compile() {
  std::shared_ptr<RequestFilter> self(new RequestFilter());
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("quenda-filter-XXXXXX", &error);
  if (folder == nullptr) {
    std::fprintf(stderr, "desktop: cannot block requests to ipc.localhost: %s\n", error->message);
    g_error_free(error);
    self->ready_ = true;
    return self;
  }
  self->folder_ = folder;
  g_free(folder);
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(self->folder_.c_str());
  GBytes* source = g_bytes_new_static(request_filter_rules().data(), request_filter_rules().size());
  webkit_user_content_filter_store_save(store, "requests", source, nullptr, on_saved,
                                        new std::shared_ptr<RequestFilter>(self));
  g_bytes_unref(source);
  g_object_unref(store);  // the pending save holds its own reference
  return self;
}

RequestFilter::~RequestFilter() {
  if (filter_ != nullptr) webkit_user_content_filter_unref(filter_);
  for (auto& waiting : waiting_) g_object_unref(waiting.content);
}

void RequestFilter::on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<RequestFilter>> holder(static_cast<std::shared_ptr<RequestFilter>*>(data));
  RequestFilter& self = **holder;
  GError* error = nullptr;
  self.filter_ =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (self.filter_ == nullptr) {
    std::fprintf(stderr, "desktop: cannot block requests to ipc.localhost: %s\n",
                 error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
  }
  // WebKit has the compiled rules in memory now and shares them with its
  // web processes from there: the file is not needed any more.
  std::error_code ignored;
  std::filesystem::remove_all(self.folder_, ignored);
  self.ready_ = true;
  auto waiting = std::move(self.waiting_);
  self.waiting_.clear();
  for (auto& w : waiting) {
    if (self.filter_ != nullptr) webkit_user_content_manager_add_filter(w.content, self.filter_);
    g_object_unref(w.content);
    w.then();
  }
}

void RequestFilter::apply(WebKitUserContentManager* content, std::function<void()> then) {
  if (!ready_) {
    waiting_.push_back({WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)), std::move(then)});
    return;
  }
  if (filter_ != nullptr) webkit_user_content_manager_add_filter(content, filter_);
  then();
}

}  // namespace quenda::desktop::gtk
