// Functional tests of the GTK backend. Each test starts its own Xvfb (and,
// for single instance, its own session bus), runs desktop_probe against it
// and reads what the probe prints; windows are driven from outside the way a
// window manager would (close requests, focus changes over X11), and the
// screen is read back with ImageMagick's `import`.
//
//   PageApi            invoke / listen round trip, initialization order, CSP,
//                      requests to the IPC host blocked, a flood of async calls
//   Placement          a transparent undecorated window where it was asked
//   CloseRequest       the handler keeps the window, then lets it go
//   FocusLoss          focus moving to another window reaches the handler
//   SingleInstance     a second start hands over and exits 0
//   NoSessionBus       starts anyway, with one line saying why it is alone
//   WithoutABus...     the user's lock keeps one instance, one line, exit 0
//   QuitSignal         SIGTERM, SIGINT, SIGHUP end the loop as exit(0) does
//   SetupFailure       "Failed to setup app: ", exit code 101
//   LinkOpener         the desktop's handler gets the address, no shell
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

#include "quenda/desktop/desktop.hpp"
#include "quenda/desktop/worker_pool.hpp"
#include "x_client.hpp"
#include "x_session.hpp"

namespace quenda::desktop::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 60s;  // WebKit's first start on a loaded 2-core machine

std::unique_ptr<XServer> start_x(int width = 800, int height = 600) {
  std::string why;
  auto x = XServer::start(width, height, &why);
  EXPECT_TRUE(x) << why << " (tools/install-deps gui installs Xvfb)";
  return x;
}

// One run of desktop_probe, its standard output and error in one log.
class Probe {
 public:
  Probe(const XServer& x, std::vector<std::string> args, std::vector<std::string> env = {},
        const std::string& cwd = {}) {
    std::vector<std::string> argv{QUENDA_DESKTOP_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* sub : {"/home", "/runtime"}) ::mkdir((dir_.path() + sub).c_str(), 0700);
    std::vector<std::string> base{
        "DISPLAY=" + x.display(),
        "HOME=" + dir_ / "home",
        "XDG_RUNTIME_DIR=" + dir_ / "runtime",
        "XDG_CACHE_HOME=" + dir_ / "home/cache",
        "NO_AT_BRIDGE=1",
        "WAYLAND_DISPLAY",
        "GDK_SCALE",
        "DBUS_SESSION_BUS_ADDRESS",
    };
    // Later entries win: the test's own come last.
    std::vector<std::string> merged;
    for (const auto& b : base) {
      const std::string key = b.substr(0, b.find('='));
      bool replaced = false;
      for (const auto& e : env) replaced |= e.substr(0, e.find('=')) == key;
      if (!replaced) merged.push_back(b);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    process_ = ChildProcess::spawn(argv, log_path(), merged, cwd);
  }

  std::string log_path() const { return dir_ / "probe.log"; }
  std::string log() const { return read_file(log_path()); }

  // The rest of the first line that starts with `prefix`, once it is there.
  std::optional<std::string> line(const std::string& prefix, std::chrono::seconds patience = kPatience) {
    std::optional<std::string> found;
    auto look = [&] {
      std::istringstream lines(log());
      for (std::string l; std::getline(lines, l);)
        if (l.starts_with(prefix)) return found = l.substr(prefix.size()), true;
      return false;
    };
    // A probe that has ended prints no more; one last look catches its last words.
    poll_until([&] { return look() || !process_->running(); }, patience);
    if (!found) look();
    return found;
  }

  // The first event that has `key` (holding `value`, when one is given),
  // once it is there. Events are matched by their members, not by how the
  // line happens to be written.
  std::optional<Json> event(const std::string& key, const std::optional<Json>& value = std::nullopt,
                            std::chrono::seconds patience = kPatience) {
    std::optional<Json> found;
    auto look = [&] {
      for (auto& e : events())
        if (e.is_object() && e.contains(key) && (!value || e[key] == *value)) return found = e, true;
      return false;
    };
    poll_until([&] { return look() || !process_->running(); }, patience);
    if (!found) look();
    return found;
  }

  std::vector<Json> events() const {
    std::vector<Json> out;
    std::istringstream lines(log());
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("EVENT ")) {
        // The probe may be halfway through its last line.
        Json e = Json::parse(l.substr(6), nullptr, false);
        if (!e.is_discarded()) out.push_back(std::move(e));
      }
    return out;
  }

  // The exit code, or -1 when the probe did not end in time (it is killed).
  int exit_code(std::chrono::seconds patience = kPatience) {
    if (!poll_until([&] { return !process_->running(); }, patience)) {
      process_->stop(SIGKILL);
      return -1;
    }
    return process_->exit_code();
  }

  const TempDir& dir() const { return dir_; }
  void signal(int number) { ::kill(process_->pid(), number); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// ---- the screen -----------------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

std::optional<Image> screenshot(const XServer& x, const TempDir& dir) {
  const std::string path = dir / "screen.png";
  auto import =
      ChildProcess::spawn({"import", "-display", x.display(), "-window", "root", path}, dir / "import.log");
  poll_until([&] { return !import || !import->running(); }, 30s);
  const std::string bytes = read_file(path);
  if (bytes.empty()) return std::nullopt;
  auto image = decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!image) return std::nullopt;
  return std::move(image).value();
}

Rgb pixel(const Image& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

std::string str(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// A TCP listener on the loopback: what the page must never reach directly,
// and the web proxy the page's HTTP requests go through.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The first line of every request that has arrived so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      const timeval wait{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char bytes[4096];
      const ssize_t n = ::recv(client, bytes, sizeof bytes, 0);
      const std::string text(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
      out.push_back(text.substr(0, text.find("\r\n")));
      ::close(client);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::string app_id(const std::string& test) { return "org.quenda.Probe." + test; }

// ---- the tests ---------------------------------------------------------------------------------

TEST(GtkBackend, PageApi) {
  auto x = start_x();
  ASSERT_TRUE(x);
  Listener outside;
  // The web proxy is the listener too: a request to any host that the page
  // makes over HTTP arrives there, which the probe's own host proves.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(outside.port());
  Probe probe(*x,
              {"--id=" + app_id("PageApi"), "--scenario=page", "--port=" + std::to_string(outside.port())},
              {"http_proxy=" + proxy, "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"});
  const auto report_text = probe.line("REPORT ");
  ASSERT_TRUE(report_text) << probe.log();
  const Json report = Json::parse(*report_text);
  SCOPED_TRACE(report.dump(2));

  // The window's initialization script ran before main.js; the inline script
  // in the page's head did not run at all.
  EXPECT_EQ(report["order"], Json({"init"}));
  // The policy: no eval, nothing outside, and the page stays where it is.
  EXPECT_EQ(report["eval"], "EvalError");
  EXPECT_EQ(report["functionConstructor"], "EvalError");
  EXPECT_EQ(report["fetch"], "refused");
  EXPECT_EQ(report["windowOpen"], "refused");
  EXPECT_EQ(report["stayed"], "quenda:");
  // The IPC host the policy allows is blocked in the web view: nothing of it
  // reaches the network, while the probe's host does.
  EXPECT_EQ(report["ipcFetch"], "refused");
  const auto requests = outside.requests();
  EXPECT_FALSE(requests.empty()) << "no request went through the proxy: nothing above was checked";
  for (const auto& request : requests) EXPECT_EQ(request, "GET http://probe.localhost/fetch HTTP/1.1");
  // A missing asset is no page to navigate to (its answer would get the API).
  EXPECT_EQ(report["stayedOnPage"], "/index.html");
  const auto& violations = report["violations"];
  EXPECT_NE(std::find(violations.begin(), violations.end(), "script-src"), violations.end());
  EXPECT_NE(std::find(violations.begin(), violations.end(), "connect-src"), violations.end());

  // Commands: JSON both ways (UTF-8 intact), arguments as the page sent them.
  EXPECT_EQ(report["echo"],
            (Json{{"ok", true}, {"value", {{"n", 1}, {"text", "ñandú — ok"}, {"list", {1, 2}}}}}));
  EXPECT_EQ(report["echoNumber"], (Json{{"ok", true}, {"value", 5}}));
  EXPECT_EQ(report["echoDefault"], (Json{{"ok", true}, {"value", Json::object()}}));
  EXPECT_EQ(report["unknown"]["ok"], false);
  EXPECT_EQ(report["unknown"]["error"], "unknown command: no_such_command");
  EXPECT_EQ(report["fromWorker"], (Json{{"ok", true}, {"value", {{"thread", "worker"}}}}));
  // A flood of calls that each hold a worker: a few threads serve them all.
  EXPECT_EQ(report["flood"]["answered"], 64);
  EXPECT_GE(report["flood"]["peakWorkers"].get<int>(), 1);
  EXPECT_LE(report["flood"]["peakWorkers"].get<std::size_t>(), kWorkerThreads);
  // Events: only the listened name, only while listening.
  EXPECT_EQ(report["ticks"], Json::parse(R"([{"event":"tick","payload":{"n":1,"text":"ñ"}}])"));
  EXPECT_EQ(report["apiKeys"], Json({"invoke", "listen"}));

  EXPECT_EQ(probe.exit_code(), 0) << probe.log();
  const auto events = probe.events();
  ASSERT_GE(events.size(), 3u) << probe.log();
  EXPECT_EQ(events[events.size() - 2], (Json{{"run", "exit_requested"}, {"code", 0}}));
  EXPECT_EQ(events.back(), (Json{{"run", "exit"}, {"post_after_end", false}}));
}

struct PlacementCase {
  int scale;
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, TransparentWindowShowsWhereAsked) {
  const int s = GetParam().scale;
  auto x = start_x(800, 600);
  ASSERT_TRUE(x);
  // Physical pixels; with scale 2 that is logical (150, 100).
  const int wx = 300, wy = 200, width = 200, height = 120;
  Probe probe(
      *x,
      {"--id=" + app_id("Placement"), "--scenario=place", "--x=" + std::to_string(wx),
       "--y=" + std::to_string(wy), "--width=" + std::to_string(width), "--height=" + std::to_string(height)},
      {"GDK_SCALE=" + std::to_string(s)});
  const auto report_text = probe.line("REPORT ");
  ASSERT_TRUE(report_text) << probe.log();
  const Json report = Json::parse(*report_text);
  EXPECT_EQ(report["scale"], s);
  EXPECT_EQ(report["visible"], true);
  // Monitors in physical pixels: the whole 800 x 600 screen at any scale.
  const Json screen{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}, {"scale", s}};
  EXPECT_EQ(report["monitors"], Json::array({screen}));
  EXPECT_EQ(report["primary"], screen);

  std::this_thread::sleep_for(300ms);  // let the last frame reach the X server
  const auto image = screenshot(*x, probe.dir());
  ASSERT_TRUE(image);
  const Rgb red{255, 0, 0}, clear{0, 0, 0}, desktop{255, 255, 255};
  // The card: 120 x 80 logical at (40, 20) inside the window.
  const int card_x = wx + 40 * s, card_y = wy + 20 * s, card_w = 120 * s, card_h = 80 * s;
  struct Spot {
    const char* what;
    int x, y;
    Rgb want;
  } spots[] = {
      {"card centre", card_x + card_w / 2, card_y + card_h / 2, red},
      {"card top-left inside", card_x + 2, card_y + 2, red},
      {"card bottom-right inside", card_x + card_w - 3, card_y + card_h - 3, red},
      {"left of the card, inside the window", card_x - 3, card_y + 2, clear},
      {"above the card, inside the window", card_x + 2, card_y - 3, clear},
      {"window top-left", wx + 1, wy + 1, clear},
      {"window bottom-right", wx + width * s - 2, wy + height * s - 2, clear},
      {"left of the window", wx - 2, wy + 10, desktop},
      {"above the window", wx + 10, wy - 2, desktop},
      {"right of the window", wx + width * s + 1, wy + 10, desktop},
  };
  for (const auto& spot : spots) {
    const Rgb got = pixel(*image, spot.x, spot.y);
    EXPECT_TRUE(near(got, spot.want))
        << spot.what << " at " << spot.x << "," << spot.y << ": " << str(got) << ", want " << str(spot.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, Placement, ::testing::Values(PlacementCase{1}, PlacementCase{2}),
                         [](const auto& info) { return "scale" + std::to_string(info.param.scale); });

TEST(GtkBackend, CloseRequestFollowsTheHandler) {
  auto x = start_x();
  ASSERT_TRUE(x);
  Probe probe(*x, {"--id=" + app_id("Close"), "--scenario=close"});
  ASSERT_TRUE(probe.line("READY")) << probe.log();
  XClient xc(x->display());
  ASSERT_TRUE(xc.connected());
  const auto window = xc.wait_for_window("probe-close", kPatience);
  ASSERT_TRUE(window) << probe.log();

  // The handler refuses the first request: the window stays, shown.
  xc.send_close_request(*window);
  EXPECT_EQ(probe.line("AFTER-REFUSED-CLOSE "), "visible=true") << probe.log();
  EXPECT_TRUE(xc.has_window("probe-close"));

  // The second goes through: the window is destroyed and handles fail.
  xc.send_close_request(*window);
  const auto after = probe.line("AFTER-DESTROY ");
  ASSERT_TRUE(after) << probe.log();
  EXPECT_TRUE(std::regex_match(*after, std::regex("lookup=none show=error .*closed.*"))) << *after;
  EXPECT_EQ(probe.exit_code(), 0);
  std::vector<Json> window_events;
  for (const auto& e : probe.events())
    if (e.contains("close_requested") || e.contains("destroyed")) window_events.push_back(e);
  EXPECT_EQ(window_events, (std::vector<Json>{{{"window", "main"}, {"close_requested", 1}},
                                              {{"window", "main"}, {"close_requested", 2}},
                                              {{"window", "main"}, {"destroyed", true}}}));
}

TEST(GtkBackend, FocusLossReachesTheHandler) {
  auto x = start_x();
  ASSERT_TRUE(x);
  Probe probe(*x, {"--id=" + app_id("Focus"), "--scenario=focus"});
  ASSERT_TRUE(probe.event("focused", true)) << probe.log();
  XClient xc(x->display());
  ASSERT_TRUE(xc.connected());
  xc.focus_other_window();
  EXPECT_TRUE(probe.event("focused", false, 20s)) << probe.log();
}

TEST(GtkBackend, SecondStartHandsOverAndExitsZero) {
  auto x = start_x();
  ASSERT_TRUE(x);
  std::string why;
  auto bus = SessionBus::start(&why);
  ASSERT_TRUE(bus) << why;
  const std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
  const std::string id = app_id("SingleInstance");
  Probe first(*x, {"--id=" + id, "--scenario=instance", "--single-instance"}, env);
  ASSERT_TRUE(first.line("READY")) << first.log();

  TempDir elsewhere;
  Probe second(*x, {"--id=" + id, "--scenario=instance", "--single-instance", "extra arg"}, env,
               elsewhere.path());
  EXPECT_EQ(second.exit_code(), 0) << second.log();
  EXPECT_FALSE(second.line("READY", 0s)) << "the second start ran its own set-up";

  const auto handed = first.event("cwd");
  ASSERT_TRUE(handed) << first.log();
  const Json& event = *handed;
  EXPECT_EQ(event["cwd"], elsewhere.path());
  EXPECT_EQ(event["second_instance"], Json({QUENDA_DESKTOP_PROBE, "--id=" + id, "--scenario=instance",
                                            "--single-instance", "extra arg"}));
  EXPECT_EQ(first.exit_code(), 0) << first.log();
}

class NoSessionBus : public ::testing::TestWithParam<const char*> {};

TEST_P(NoSessionBus, StartsAloneWithOneLine) {
  auto x = start_x();
  ASSERT_TRUE(x);
  std::vector<std::string> env;
  if (*GetParam() != '\0') env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + GetParam());
  Probe probe(*x, {"--id=" + app_id("NoBus"), "--scenario=exit", "--single-instance"}, env);
  EXPECT_EQ(probe.exit_code(), 7) << probe.log();
  const auto events = probe.events();
  EXPECT_EQ(events, (std::vector<Json>{{{"run", "ready"}},
                                       {{"run", "exit_requested"}, {"code", 7}},
                                       {{"run", "exit"}, {"post_after_end", false}}}))
      << probe.log();
  const std::string log = probe.log();
  int lines = 0;
  for (std::size_t at = log.find("session bus"); at != std::string::npos;
       at = log.find("session bus", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1) << log;
}

TEST(GtkBackend, WithoutABusTheUsersLockKeepsOneInstance) {
  auto x = start_x();
  ASSERT_TRUE(x);
  TempDir runtime;
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.path()};
  const std::string id = app_id("Locked");
  Probe first(*x, {"--id=" + id, "--scenario=instance", "--single-instance"}, env);
  ASSERT_TRUE(first.line("READY")) << first.log();

  Probe second(*x, {"--id=" + id, "--scenario=instance", "--single-instance"}, env);
  EXPECT_EQ(second.exit_code(), 0) << second.log();
  EXPECT_EQ(second.log(), "Probe is already running\n") << "one line, and only that";
  EXPECT_FALSE(second.line("READY", 0s)) << "the second start ran its own set-up";

  // The lock goes with its holder, however it ends.
  first.signal(SIGKILL);
  EXPECT_EQ(first.exit_code(), -1);
  Probe third(*x, {"--id=" + id, "--scenario=exit", "--single-instance"}, env);
  EXPECT_EQ(third.exit_code(), 7) << third.log();
}

class QuitSignal : public ::testing::TestWithParam<int> {};

// A session's logout (SIGTERM), a terminal's hang-up (SIGHUP) or Ctrl-C
// (SIGINT) ends the loop as App::exit(0) does.
TEST_P(QuitSignal, EndsTheLoopWithZero) {
  auto x = start_x();
  ASSERT_TRUE(x);
  Probe probe(*x, {"--id=" + app_id("Signal"), "--scenario=instance", "--single-instance"});
  ASSERT_TRUE(probe.line("READY")) << probe.log();
  probe.signal(GetParam());
  EXPECT_EQ(probe.exit_code(), 0) << probe.log();
  EXPECT_EQ(probe.events(), (std::vector<Json>{{{"run", "ready"}},
                                               {{"run", "exit_requested"}, {"code", 0}},
                                               {{"run", "exit"}, {"post_after_end", false}}}))
      << probe.log();
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

INSTANTIATE_TEST_SUITE_P(Addresses, NoSessionBus, ::testing::Values("", "unix:path=/nonexistent/quenda-bus"),
                         [](const auto& info) { return std::string(*info.param ? "Unreachable" : "Unset"); });

TEST(GtkBackend, SetupFailureEndsTheStartWith101) {
  auto x = start_x();
  ASSERT_TRUE(x);
  Probe probe(*x, {"--id=" + app_id("SetupFails"), "--scenario=setup-fails"});
  EXPECT_EQ(probe.exit_code(), 101) << probe.log();
  EXPECT_EQ(probe.line("Failed to setup app: ", 0s), "boom") << "the error's text, not its causes\n"
                                                             << probe.log();
  EXPECT_FALSE(probe.line("READY", 0s));
}

TEST(GtkBackend, LinkOpenerHandsTheAddressToTheDesktop) {
  auto x = start_x();
  ASSERT_TRUE(x);
  TempDir desktop;
  // A handler for the scheme "quendatest" that records its one argument.
  const std::string record = desktop / "opened.txt";
  std::filesystem::create_directories(desktop / "data/applications");
  std::filesystem::create_directories(desktop / "config");
  {
    std::ofstream script(desktop / "handler.sh");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > " << record << ".part && mv " << record << ".part " << record
           << "\n";
  }
  std::filesystem::permissions(desktop / "handler.sh", std::filesystem::perms::owner_all);
  {
    std::ofstream entry(desktop / "data/applications/quenda-probe-handler.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Probe handler\nExec=" << desktop / "handler.sh"
          << " %u\nMimeType=x-scheme-handler/quendatest;\n";
    std::ofstream defaults(desktop / "config/mimeapps.list");
    defaults << "[Default Applications]\nx-scheme-handler/quendatest=quenda-probe-handler.desktop\n";
  }
  const std::vector<std::string> env{"XDG_DATA_HOME=" + desktop / "data",
                                     "XDG_CONFIG_HOME=" + desktop / "config",
                                     "XDG_DATA_DIRS=" + desktop / "none"};
  // Shell syntax in the address must reach the handler as text.
  const std::string uri = "quendatest:probe;touch%20x&y=$(touch%20" + desktop.path() + "/ran)";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"without the plug-in", {"--uri=" + uri}, "error the link opener plug-in is not registered"},
      {"with it, not an address", {"--link-opener", "--uri=not an address"}, "error not a valid URI"},
      {"with it", {"--link-opener", "--uri=" + uri}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--id=" + app_id("Open"), "--scenario=open"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Probe probe(*x, args, env);
    const auto result = probe.line("OPEN ");
    ASSERT_TRUE(result) << probe.log();
    EXPECT_TRUE(result->starts_with(c.want)) << *result;
    EXPECT_EQ(probe.exit_code(), 0);
  }
  poll_until([&] { return std::filesystem::exists(record); }, 20s);
  EXPECT_EQ(read_file(record), uri);
  EXPECT_FALSE(std::filesystem::exists(desktop / "ran"));
}

}  // namespace
}  // namespace quenda::desktop::testing
