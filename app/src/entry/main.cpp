// Quenda: removes background noise from the microphone in real time.
//
// The program's entry over the GTK desktop: builds the context, with the
// embedded page, on a thread with an 8 MiB stack, builds the application and
// runs its event loop. Built only with the `quenda` program, which embeds the
// page.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "quenda/common/panic.hpp"
#include "quenda/desktop/gtk_backend.hpp"
#include "quenda/rt/spawn.hpp"
#include "quenda_app_add_page_assets.hpp"
#include "setup/setup.hpp"

namespace quenda::app {

namespace {

// The context holds every page file; building it gets a stack of its own,
// as large as a thread's usual default, whatever the main thread's is.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void exit_fatally() {
  std::fflush(nullptr);
  std::exit(101);
}

// The application's context with the page's files.
desktop::Context app_context() {
  desktop::Context context = base_context();
  add_page_assets(context);
  return context;
}

struct ContextJob {
  desktop::Context context;
  bool failed = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->failed = !run_thread_body("context", [&] {
    try {
      job->context = app_context();
    } catch (const std::exception& e) {
      panic(e.what());
    }
  });
  return nullptr;
}

desktop::Context app_context_on_own_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    panic("unable to create thread with 8MiB stack: " +
          rt::os_error_text(std::error_code(error, std::generic_category())));
  }
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("the generated application context failed during creation\n", stderr);
    exit_fatally();
  }
  return std::move(job.context);
}

// Builds the application with the default set-up and runs its event loop;
// never returns.
[[noreturn]] void run_app(int argc, char** argv) {
  try {
    desktop::Builder builder = make_builder();
    desktop::Context context = app_context_on_own_stack();
    auto runner = desktop::gtk::build(builder, std::move(context), argc, argv);
    if (!runner) panic("the app starts: " + runner.error().full());
    // From here on the desktop layer ends the process: with the code asked
    // for through exit(), or with 101 for a failure on the UI thread.
    (*runner)->run(on_run_event);
  } catch (const Panic& p) {
    report_panic("main", p);
    exit_fatally();
  }
  // Not reached: run() never returns (the compiler does not take a virtual
  // call's [[noreturn]] as a promise). Should it, the process still ends.
  exit_fatally();
}

}  // namespace
}  // namespace quenda::app

int main(int argc, char** argv) { quenda::app::run_app(argc, argv); }
