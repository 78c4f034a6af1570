// Thread starts and the text of a system error.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "quenda/rt/spawn.hpp"

namespace quenda::rt {
namespace {

TEST(OsErrorText, TheSystemsMessageThenItsNumber) {
  EXPECT_EQ(os_error_text(std::error_code(EAGAIN, std::generic_category())),
            "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(os_error_text(std::error_code(ENOMEM, std::system_category())),
            "Cannot allocate memory (os error 12)");
}

TEST(Spawn, TheBodyRunsOnItsOwnThread) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  spawn_or_panic("a thread", [&] { ran.set_value(std::this_thread::get_id()); }).join();
  EXPECT_NE(id.get(), std::this_thread::get_id());

  // The thread may still be inside set_value when get() returns: it keeps
  // its own share of the promise.
  auto detached = std::make_shared<std::promise<std::thread::id>>();
  auto detached_id = detached->get_future();
  spawn_detached("a detached thread", [detached] { detached->set_value(std::this_thread::get_id()); });
  EXPECT_NE(detached_id.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace quenda::rt
