// Helpers shared by the application's tests: a started application on the
// in-memory desktop, with an in-memory audio host and an engine whose audio
// path is a stand-in the test controls.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenda/audio/memory_host.hpp"
#include "quenda/desktop/memory_backend.hpp"
#include "quenda/engine/engine.hpp"
#include "quenda/testing/threads.hpp"
#include "setup/setup.hpp"

// The UI language the catalogs are chosen from, fixed before their first use
// so that no test depends on the machine's locale. A test file that wants
// another defines this before including the header.
#ifndef QUENDA_TEST_UI_LANGUAGE
#define QUENDA_TEST_UI_LANGUAGE "en_US.UTF-8"
#endif

namespace quenda::app_testing {

inline const bool kUiLanguageFixed = [] {
  // LANGUAGE is read only under a locale other than the portable one.
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  ::setenv("LANGUAGE", QUENDA_TEST_UI_LANGUAGE, 1);
  return true;
}();

using namespace std::chrono_literals;
using desktop::App;
using desktop::MemoryRuntime;

// Polls `condition` until it holds; false if it still does not after a
// generous bound that only keeps a broken build from hanging the suite.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

using quenda::testing::threads_named;

// True while thread `tid` of this process sits in a futex wait (a park).
inline bool blocked_in_futex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  f >> number;
  return f && number == SYS_futex;
}

// Runs `body`, which must not block on the pipe at `fifo` (it would wait for
// a reader that never comes). True when it returned by itself; otherwise,
// after a bound that only keeps a broken build from hanging the suite, a
// reader is opened so that it can return, and the answer is false.
inline bool returns_without_a_reader(const std::filesystem::path& fifo, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!returned) {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (reader >= 0) ::close(reader);
  }
  runner.join();
  return returned;
}

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenda-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kMicName = "Desk Mic";

// The engine's audio path, played by the test: every start succeeds (or
// fails with the scripted issue) and publishes a fresh AudioStats. The
// engine's dependencies share the record, so they stay valid for an engine
// thread that outlives the test.
class FakePaths {
 public:
  engine::EngineDeps deps() {
    engine::EngineDeps deps;
    deps.choose_microphone = [state = state_](const std::optional<std::string>&) {
      std::lock_guard lock(state->mutex);
      ++state->choices;
      return std::optional<std::string>(state->microphone);
    };
    deps.server_reachable = [] { return true; };
    deps.start_pipeline = [state = state_](const std::optional<std::string>&,
                                           engine::StatsSlot& slot) -> engine::PipelineStart {
      std::lock_guard lock(state->mutex);
      ++state->starts;
      if (state->fail_with) return *state->fail_with;
      auto stats = std::make_shared<engine::AudioStats>();
      state->stats = stats;
      *slot.lock() = std::move(stats);
      return engine::Pipeline(state->microphone, std::make_shared<std::atomic<bool>>(false));
    };
    return deps;
  }
  // The name of the microphone the paths use (kMicName unless changed).
  void name_microphone(std::string name) {
    std::lock_guard lock(state_->mutex);
    state_->microphone = std::move(name);
  }
  void fail_with(std::optional<engine::Issue> issue) {
    std::lock_guard lock(state_->mutex);
    state_->fail_with = issue;
  }
  int starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->starts;
  }
  // How often the engine chose its microphone (at its start, at every
  // device watch and refresh).
  int choices() const {
    std::lock_guard lock(state_->mutex);
    return state_->choices;
  }
  // The statistics of the latest path started.
  std::shared_ptr<engine::AudioStats> stats() const {
    std::lock_guard lock(state_->mutex);
    return state_->stats;
  }

 private:
  struct State {
    std::mutex mutex;
    std::string microphone = kMicName;
    int starts = 0;
    int choices = 0;
    std::optional<engine::Issue> fail_with;
    std::shared_ptr<engine::AudioStats> stats;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One monitor, 1920 x 1080 at scale 1, with a 40-pixel panel at the bottom.
inline desktop::Monitor screen(double scale = 1.0) {
  desktop::Monitor m;
  m.name = "screen";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_position = {0, 0};
  m.work_size = {1920, 1040};
  m.scale_factor = scale;
  return m;
}

// A started application on the in-memory desktop.
struct Rig {
  Rig() : host(audio::MemoryHost::create()), runtime(MemoryRuntime::create(data_dir())) {
    audio::MemoryEndpoint mic;
    mic.flow = audio::DataFlow::capture;
    mic.name = kMicName;
    host->set_default_capture(host->add(mic));
    audio::set_default_host(host);
    runtime->script_monitors(std::vector<desktop::Monitor>{screen()});
    runtime->script_primary_monitor(std::optional<desktop::Monitor>(screen()));
  }
  ~Rig() {
    // The application's threads outlive the test (as they outlive set-up in the
    // program); leave the engine switched off and idle.
    if (auto engine = app().try_state<engine::Engine>()) engine->shutdown();
    audio::set_default_host(nullptr);
  }

  std::filesystem::path data_dir() const { return dir.path() / "data" / "com.kestrava.quenda"; }
  std::filesystem::path preference_file() const { return data_dir() / "microphone"; }
  App app() { return runtime->app(); }

  // Runs the start-up as the framework does.
  Result<void> start() { return runtime->start(app::make_builder(paths.deps()), app::on_run_event); }

  // Starts, then waits until the start-up thread has opened the popover (no
  // tray rectangle: at once) and the engine has published the microphone it
  // would use; forgets what the window was asked and the events so far.
  void start_settled() {
    auto started = start();
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_TRUE(eventually([&] { return window()->visible(); }));
    // The engine's first act (publishing the microphone, which may reach the
    // page or not, depending on whether the window existed yet) is over once
    // a later command is confirmed; switching off changes nothing while off.
    engine().shutdown(std::chrono::hours(1));
    ASSERT_TRUE(engine().snapshot().microphone.has_value());
    runtime->drain();
    window()->clear_calls();
    runtime->clear_emitted();
  }

  std::shared_ptr<desktop::MemoryWindow> window() { return runtime->memory_window("main"); }
  std::shared_ptr<desktop::MemoryTray> tray() { return runtime->memory_tray("main"); }
  engine::Engine& engine() { return app().state<engine::Engine>(); }

  TempDir dir;
  FakePaths paths;
  std::shared_ptr<audio::MemoryHost> host;
  std::shared_ptr<MemoryRuntime> runtime;
};

}  // namespace quenda::app_testing
