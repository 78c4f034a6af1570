// Test helper: runs a callable and returns the message of the Panic it
// throws, or "<no panic>".
#pragma once

#include <string>
#include <utility>

#include "quenda/common/panic.hpp"

namespace quenda::testing {

template <class F>
std::string panic_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

}  // namespace quenda::testing
