/*
 * Hands out loggers from spdlog's global registry, one per name.
 */
#include "quenda/common/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace quenda::log {

std::shared_ptr<spdlog::logger> named(const std::string& name) {
  static std::mutex mutex;
  // Held across lookup and registration, as register_logger throws when the name is already taken.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name);
  logger->set_level(spdlog::level::off);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace quenda::log
