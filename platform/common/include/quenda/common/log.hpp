// Named loggers.
//
// Every component logs through its own named spdlog logger. The application
// installs no sink, so by default the loggers are silent and their level is
// "off": nothing is formatted on the audio path. A test (or a tool) that wants
// to see the lines attaches a sink and lowers the level.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace quenda::log {

// Returns the logger registered under `name`, creating it (no sinks, level
// off) on first use. Thread-safe.
std::shared_ptr<spdlog::logger> named(const std::string& name);

// The denoiser core's own logger.
inline const char* const kDenoiserTarget = "quenda_denoiser";
inline spdlog::logger& denoiser() {
  static const std::shared_ptr<spdlog::logger> logger = named(kDenoiserTarget);
  return *logger;
}

}  // namespace quenda::log
