// The App handle's managed state, command resolvers, the data folder and
// PNG decoding: what every backend shares.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "quenda/desktop/memory_backend.hpp"
#include "quenda/testing/panic_message.hpp"

namespace quenda::desktop {
namespace {

// Checks the parts that need no window: values kept per type in an App, the single reply of a
// Resolver, the data folder chosen from the environment, and PNG bytes turned into pixels. The
// state tests take App handles from a MemoryRuntime and register a Counter; Other is never
// registered, so it plays the absent type. Replies land in locals declared ahead of their
// Resolver, because a Resolver destroyed unanswered still replies. The folder test changes the
// process environment through Env guards, which put it back.
struct Counter {
  int value = 0;
};
struct Other {};

TEST(ManagedState, OneValuePerTypeForTheLifeOfTheRuntime) {
  auto runtime = MemoryRuntime::create();
  App app = runtime->app();
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2}))) << "the registered value stays";
  // Comparing the shared pointers compares addresses, so this asks for the very object registered,
  // not an equal copy.
  EXPECT_EQ(app.try_state<Counter>(), first);
  App copy = runtime->app();
  EXPECT_EQ(copy.state<Counter>().value, 1) << "shared by every handle";
  EXPECT_EQ(app.try_state<Other>(), nullptr);
  // Where try_state() gives null for an unregistered type, state() has no reference to return and
  // panics, naming the type.
  const std::string message = testing::panic_message([&] { (void)app.state<Other>(); });
  EXPECT_NE(message.find("quenda::desktop::(anonymous namespace)::Other"), std::string::npos) << message;
  EXPECT_EQ(type_name(typeid(Counter)), "quenda::desktop::(anonymous namespace)::Counter");
}

TEST(Resolvers, AnswerExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(Resolver&)> act;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases = {
      {"resolved",
       [](Resolver& r) {
         r.resolve(Json{{"a", 1}});
       },
       true, Json{{"a", 1}}},
      {"rejected", [](Resolver& r) { r.reject("no"); }, false, "no"},
      {"resolved twice",
       [](Resolver& r) {
         r.resolve(1);
         r.resolve(2);
       },
       true, 1},
      {"resolved then rejected",
       [](Resolver& r) {
         r.resolve(1);
         r.reject("late");
       },
       true, 1},
      {"dropped", [](Resolver&) {}, false, "command dropped without an answer"},
      {"moved away and dropped", [](Resolver& r) { Resolver taken = std::move(r); }, false,
       "command dropped without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A vector rather than an optional, so that a second reply would show up in the count.
    std::vector<std::pair<bool, Json>> replies;
    {
      Resolver resolver([&](bool ok, Json value) { replies.emplace_back(ok, std::move(value)); });
      EXPECT_FALSE(resolver.answered());
      c.act(resolver);
    }
    // Checked after the block has closed, since a dropped resolver replies only on destruction. In
    // the "moved away" case `taken` replies at the end of the lambda, and the emptied `resolver`
    // must then stay silent, which keeps the count at 1.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, c.ok);
    EXPECT_EQ(replies[0].second, c.value);
  }
}

TEST(CommandState, AMissingValueRejectsTheCallNamingParameterAndCommand) {
  auto runtime = MemoryRuntime::create();
  App app = runtime->app();
  std::optional<std::pair<bool, Json>> reply;
  Invoke call{"status", Json::object(), "main",
              Resolver([&](bool ok, Json value) { reply.emplace(ok, std::move(value)); })};
  EXPECT_EQ(command_state<Counter>(app, call, "counter"), nullptr);
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->first);
  const auto text = reply->second.get<std::string>();
  EXPECT_NE(text.find("`counter`"), std::string::npos) << text;
  EXPECT_NE(text.find("`status`"), std::string::npos) << text;

  app.manage(std::make_shared<Counter>(Counter{7}));
  Invoke again{"status", Json::object(), "main", Resolver([](bool, Json) {})};
  EXPECT_EQ(command_state<Counter>(app, again, "counter")->value, 7);
  EXPECT_FALSE(again.resolver.answered()) << "the body answers";
  // Answered by hand, or the destructor would reject the call as dropped.
  again.resolver.resolve(nullptr);
}

// Sets one environment variable for a scope, or unsets it when `value` is null, and restores the
// former state on destruction. An empty string is a value of its own and is set as such.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv() may invalidate the pointer that getenv()
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which tells the destructor to unset it instead of
  // writing an empty value.
  std::optional<std::string> old_;
};

TEST(DataFolder, XdgDataHomeElseHomeLocalShare) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // Only an absolute path counts: an empty or relative XDG_DATA_HOME falls back to HOME, and if
  // HOME is unset, empty or relative too, the result is an error.
  const std::vector<Case> cases = {
      {"/x/data", "/home/u", "/x/data/com.kestrava.quenda"},
      {nullptr, "/home/u", "/home/u/.local/share/com.kestrava.quenda"},
      {"", "/home/u", "/home/u/.local/share/com.kestrava.quenda"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.kestrava.quenda"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"relative", "also/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    Env xdg("XDG_DATA_HOME", c.xdg);
    Env home("HOME", c.home);
    auto dir = xdg_app_data_dir("com.kestrava.quenda");
    EXPECT_EQ(dir.ok(), c.expected.has_value());
    // EXPECT_EQ above does not stop the test, so both sides are checked again before either is
    // dereferenced.
    if (dir.ok() && c.expected) {
      EXPECT_EQ(dir->string(), *c.expected);
    }
  }
}

TEST(DecodePng, GivesRgbaOrAnError) {
  // A 2 x 1 PNG: one opaque red pixel, one half-transparent green one.
  const std::vector<std::uint8_t> png = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4,
      0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00, 0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8,
      0xcf, 0xc0, 0xf0, 0x1f, 0x08, 0x1b, 0x00, 0x10, 0x79, 0x03, 0x7e, 0xc4, 0x18, 0x72, 0x90,
      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = decode_png(png);
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  // Four bytes a pixel, 2 x 1 x 4 = 8 in all. The green stays 255 beside alpha 128, so colours are
  // not premultiplied; otherwise it would be about 128.
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 128}));

  for (const auto& bad : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                          std::vector<std::uint8_t>(png.begin(), png.begin() + 40)}) {
    auto broken = decode_png(bad);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().message().starts_with("cannot decode PNG")) << broken.error().message();
  }
}

}  // namespace
}  // namespace quenda::desktop
