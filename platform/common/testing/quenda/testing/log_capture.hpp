// Test helper: captures what a named logger prints while it is alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "quenda/common/log.hpp"

namespace quenda::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

// Adds its own sink to the logger and lowers the level to trace; the destructor undoes both.
// Captures on one logger must end in reverse order, or a stale level is restored.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name = log::kDenoiserTarget)
      : logger_(log::named(logger_name)), sink_(std::make_shared<Sink>()) {
    previous_level_ = logger_->level();
    // spdlog does not synchronize a logger's sink list, so attach and detach only while no other
    // thread logs through it.
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
      // Matched by pointer, so other sinks on the logger stay.
      if (*it == sink_) {
        sinks.erase(it);
        break;
      }
    }
    logger_->set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Lines at exactly `level`.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  // The whole text must match, not a part of it.
  bool contains(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& l : lines())
      if (l.level == level && l.text == text) return true;
    return false;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the mutex base_sink holds around sink_it_, so that lines() can lock it from
    // outside the sink.
    std::mutex lines_mutex;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(lines_mutex);
      // The payload is only a view of the message text, without the pattern's prefix, so it is
      // copied here.
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace quenda::testing
