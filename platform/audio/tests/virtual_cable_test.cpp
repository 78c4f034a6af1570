// The PulseAudio backend's stand-in for the virtual cable driver
// (VirtualCableProvider), against a private server per test.
//
// The host is made without a server address, so it follows PULSE_SERVER,
// which each new private server sets: stopping one server and starting
// another is a server restart as the host sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

#include "quenda/audio/pulse_host.hpp"
#include "quenda/audio/testing/endpoints.hpp"
#include "quenda/audio/testing/pulse_server.hpp"

namespace quenda::audio {
namespace {

using testing::PulseServer;
using testing::wait_until;
using Provider = VirtualCableProvider;

// A microphone and nothing that looks like a cable.
const char* const kNoCable = R"pa(
load-module module-null-sink sink_name=micfeed format=s16le rate=48000 channels=1 sink_properties='device.description="Mic Feed"'
load-module module-remap-source master=micfeed.monitor source_name=fakemic source_properties='device.description="Fake Microphone"'
set-default-source fakemic
)pa";

class VirtualCableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testing::sound_server_missing(); !missing.empty())
      GTEST_SKIP() << missing;
    host_ = PulseHost::create({});
  }
  void TearDown() override {
    host_.reset();
    server_.reset();
  }

  // Starts a server with this startup script, stopping the one before.
  void start(const std::string& modules) {
    server_.reset();
    std::string why;
    server_ = PulseServer::start(modules, &why);
    ASSERT_NE(server_, nullptr) << why;
  }

  // The server's modules, one "index name arguments" line each.
  std::vector<std::string> modules() const {
    std::string out;
    EXPECT_EQ(server_->run("pactl list short modules", &out), 0);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> cable_modules() const {
    auto all = modules();
    std::erase_if(all, [](const std::string& m) { return m.find("quenda_cable") == std::string::npos; });
    return all;
  }

  // The endpoint of this direction and name, or null.
  DevicePtr find(DataFlow flow, const std::string& name) {
    return testing::find_endpoint(*host_, flow, name);
  }

  // ensure_virtual_cable made the cable now.
  bool made_now() {
    auto made = host_->ensure_virtual_cable();
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    return made.ok() && *made;
  }

  std::unique_ptr<PulseServer> server_;
  std::shared_ptr<PulseHost> host_;
};

TEST_F(VirtualCableTest, MadeWhenTheServerHasNoneAndOnlyOnce) {
  start(kNoCable);
  if (HasFatalFailure()) return;
  ASSERT_EQ(host_->virtual_cable_provider(), host_.get());
  auto made = host_->ensure_virtual_cable();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);

  struct Side {
    DataFlow flow;
    const char* name;
    std::uint16_t channels;
  };
  for (const Side& side :
       {Side{DataFlow::render, Provider::kInputName, 2}, Side{DataFlow::capture, Provider::kOutputName, 1}}) {
    SCOPED_TRACE(side.name);
    auto device = find(side.flow, side.name);
    ASSERT_NE(device, nullptr);
    auto format = device->default_format();
    ASSERT_TRUE(format.ok()) << format.error().message();
    EXPECT_EQ(format->sample_rate, 48000u);
    EXPECT_EQ(format->channels, side.channels);
    EXPECT_EQ(format->sample_format, SampleFormat::f32);
  }
  EXPECT_EQ(PulseHost::server_name_of(*find(DataFlow::render, Provider::kInputName)), "quenda_cable_input");
  EXPECT_EQ(PulseHost::server_name_of(*find(DataFlow::capture, Provider::kOutputName)),
            "quenda_cable_output");

  // A cable is there now, ours: nothing more is loaded.
  const auto before = modules();
  auto again = host_->ensure_virtual_cable();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(modules(), before);
  EXPECT_EQ(cable_modules().size(), 2u);
}

TEST_F(VirtualCableTest, AnExistingCableIsUsedAsItIs) {
  struct Case {
    const char* description;
    bool made;  // whether the stand-in still makes its own beside it
  };
  const Case cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", false},
      {"CABLE Input", false},
      {"CABLE In", true},
      {"cable input (lower case)", true},
      {"Speakers", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    start(std::string(kNoCable) +
          "load-module module-null-sink sink_name=other sink_properties='device.description=\"" +
          c.description + "\"'\n");
    if (HasFatalFailure()) return;
    const auto before = modules();
    auto made = host_->ensure_virtual_cable();
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(*made, c.made);
    EXPECT_EQ(modules().size(), before.size() + (c.made ? 2 : 0));
    // Releasing a cable that was found, not made, touches nothing.
    if (!c.made) {
      host_->release_virtual_cable();
      EXPECT_EQ(modules(), before);
    }
  }
}

TEST_F(VirtualCableTest, ServerDefaultsStayWhereTheyWere) {
  // A server that makes every new device its default.
  start(std::string(kNoCable) + R"pa(
load-module module-null-sink sink_name=speakers sink_properties='device.description="Speakers"'
set-default-sink speakers
load-module module-switch-on-connect ignore_virtual=no
)pa");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(made_now());
  std::string info;
  ASSERT_EQ(server_->run("pactl info", &info), 0);
  EXPECT_NE(info.find("Default Sink: speakers\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Default Source: fakemic\n"), std::string::npos) << info;
}

TEST_F(VirtualCableTest, ReleaseUnloadsOnlyWhatItMade) {
  start(kNoCable);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(made_now());
  // Another program's module, loaded after ours.
  ASSERT_GE(
      server_->load_module("module-null-sink sink_name=later sink_properties='device.description=\"Later\"'"),
      0);
  auto others = modules();
  std::erase_if(others, [](const std::string& m) { return m.find("quenda_cable") != std::string::npos; });

  host_->release_virtual_cable();
  EXPECT_EQ(modules(), others);
  EXPECT_EQ(find(DataFlow::render, Provider::kInputName), nullptr);
  EXPECT_EQ(find(DataFlow::capture, Provider::kOutputName), nullptr);
  host_->release_virtual_cable();  // a second release has nothing left to do
  EXPECT_EQ(modules(), others);
}

TEST_F(VirtualCableTest, RestartedServerGetsTheCableAgainAndItsIndexesAreLeftAlone) {
  start(kNoCable);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(made_now());
  const auto first = cable_modules();
  ASSERT_EQ(first.size(), 2u);

  // The restarted server numbers its modules afresh: here other null sinks
  // sit at the indexes the cable had.
  std::string script;
  for (int i = 0; i < 6; ++i)
    script += "load-module module-null-sink sink_name=other" + std::to_string(i) +
              " sink_properties='device.description=\"Other " + std::to_string(i) + "\"'\n";
  start(script);
  if (HasFatalFailure()) return;
  const auto others = modules();
  for (const auto& m : first) {
    const std::string index = m.substr(0, m.find('\t'));
    EXPECT_TRUE(std::any_of(others.begin(), others.end(),
                            [&](const std::string& o) { return o.starts_with(index + "\t"); }))
        << "index " << index << " is not taken on the new server; the check below proves nothing";
  }

  host_->release_virtual_cable();
  EXPECT_EQ(modules(), others) << "release unloaded another program's module";

  auto made = host_->ensure_virtual_cable();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_NE(find(DataFlow::render, Provider::kInputName), nullptr);
  host_->release_virtual_cable();
  EXPECT_EQ(modules(), others);
}

TEST(VirtualCableNoServerTest, NoServerIsAnErrorAndNothingElse) {
  char dir[] = "/tmp/quenda-nopulse-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string socket = std::string(dir) + "/absent";
  auto host = PulseHost::create({"unix:" + socket, "Quenda test", std::chrono::milliseconds(2000), {}});
  EXPECT_FALSE(host->server_reachable());
  auto made = host->ensure_virtual_cable();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), ErrorKind::backend_specific);
  EXPECT_NE(made.error().message().find("cannot connect"), std::string::npos) << made.error().message();
  host->release_virtual_cable();
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "a server was spawned";
  ::rmdir(dir);
}

// What is played into CABLE Input is heard on CABLE Output, also when other
// devices hold the names the cable asks for: its source is built over its
// own sink's monitor, never over another sink that answers to the name.
TEST_F(VirtualCableTest, ToneIntoCableInputIsHeardOnCableOutput) {
  // Another program's (or a stale) sink and source with the names the
  // cable's own would have.
  const char* const kNamesTaken = R"pa(
load-module module-null-sink sink_name=quenda_cable_input sink_properties='device.description="Other Output"'
load-module module-null-sink sink_name=other_input sink_properties='device.description="Other Sink"'
load-module module-remap-source master=other_input.monitor source_name=quenda_cable_output source_properties='device.description="Other Source"'
)pa";
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "names taken" : "names free");
    start(std::string(kNoCable) + (taken ? kNamesTaken : ""));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(made_now());
    auto input = find(DataFlow::render, Provider::kInputName);
    auto output = find(DataFlow::capture, Provider::kOutputName);
    ASSERT_TRUE(input && output);
    if (taken) {
      EXPECT_NE(PulseHost::server_name_of(*input), "quenda_cable_input");
      EXPECT_NE(PulseHost::server_name_of(*output), "quenda_cable_output");
    }

    std::mutex mutex;
    std::vector<float> heard;
    auto capture = output->build_capture_stream({1, 48000, BufferSize::fixed(480)},
                                                CaptureFn<float>([&](std::span<const float> s) {
                                                  std::lock_guard<std::mutex> lock(mutex);
                                                  heard.insert(heard.end(), s.begin(), s.end());
                                                }),
                                                nullptr);
    ASSERT_TRUE(capture.ok()) << capture.error().message();
    ASSERT_TRUE((*capture)->play().ok());
    std::size_t written = 0;
    auto render = input->build_render_stream(
        {2, 48000, BufferSize::fixed(480)}, RenderFn<float>([&written](std::span<float> out) {
          for (std::size_t i = 0; i + 1 < out.size(); i += 2, ++written)
            out[i] = out[i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * written / 48000.0));
        }),
        nullptr);
    ASSERT_TRUE(render.ok()) << render.error().message();
    ASSERT_TRUE((*render)->play().ok());

    // Half a second of the tone, past its first loud sample.
    std::size_t loud_at = 0;
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      const auto it = std::find_if(heard.begin(), heard.end(), [](float v) { return std::abs(v) > 0.4f; });
      loud_at = static_cast<std::size_t>(it - heard.begin());
      return it != heard.end() && heard.size() > loud_at + 24000;
    })) << "nothing of the tone reached CABLE Output";
    render.value().reset();
    capture.value().reset();

    // How much of the stretch's energy is at 1 kHz (Goertzel), block by block
    // of 10 ms (ten periods): a glitch of the server here and there, which
    // shifts the tone's phase, costs little of it; another tone or noise
    // would cost most.
    const std::span<const float> stretch(heard.data() + loud_at, 24000);
    const double k = 2 * std::cos(2 * M_PI * 1000.0 / 48000.0);
    double at_tone = 0, energy = 0, peak = 0;
    for (std::size_t at = 0; at + 480 <= stretch.size(); at += 480) {
      double s1 = 0, s2 = 0;
      for (float v : stretch.subspan(at, 480)) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += static_cast<double>(v) * v;
        peak = std::max(peak, static_cast<double>(std::abs(v)));
      }
      at_tone += (s1 * s1 + s2 * s2 - k * s1 * s2) * 2.0 / 480.0;
    }
    EXPECT_NEAR(peak, 0.5, 0.02) << "the same level: the mono down-mix of identical channels";
    EXPECT_GT(at_tone / energy, 0.9);
  }
}

// A cable whose maker ended without removing it (killed, crashed) is taken
// over, never duplicated, and removed at release; one whose maker still runs
// is left alone.
TEST_F(VirtualCableTest, ACableLeftByAnEndedRunIsTakenOverAndRemoved) {
  // This process's number with another start time: a run that has ended,
  // whose number now belongs to another process.
  const std::string own = own_cable_mark();
  const std::string ended = own.substr(0, own.rfind('/')) + "/1";
  ASSERT_TRUE(cable_mark_of_ended_run(ended));
  ASSERT_FALSE(cable_mark_of_ended_run(own));
  EXPECT_FALSE(cable_mark_of_ended_run("another-boot/1/1"));

  struct Case {
    const char* what;
    std::string mark;
    bool whole;    // the source is left too
    bool made;     // the host makes its own
    bool removed;  // release takes the left cable away
  };
  const Case cases[] = {
      {"ended, whole: taken over", ended, true, false, true},
      {"ended, the sink alone: replaced", ended, false, true, true},
      {"its maker runs: left alone", own, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(kNoCable);
    if (HasFatalFailure()) return;
    {
      auto left = PulseHost::create({"", "Quenda test", std::chrono::milliseconds(5000), c.mark});
      auto made = left->ensure_virtual_cable();
      ASSERT_TRUE(made.ok() && *made);
      if (!c.whole) {
        const auto pieces = cable_modules();
        ASSERT_EQ(pieces.size(), 2u);
        ASSERT_TRUE(server_->unload_module(std::atoi(pieces.back().c_str())));
      }
    }  // gone without releasing it
    const auto others = [&] {
      auto all = modules();
      std::erase_if(all, [](const std::string& m) { return m.find("quenda_cable") != std::string::npos; });
      return all;
    }();

    host_ = PulseHost::create({});
    auto made = host_->ensure_virtual_cable();
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(*made, c.made);
    EXPECT_EQ(cable_modules().size(), 2u) << "one cable, never two";
    EXPECT_NE(find(DataFlow::capture, Provider::kOutputName), nullptr);
    auto again = host_->ensure_virtual_cable();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(cable_modules().size(), 2u);

    host_->release_virtual_cable();
    EXPECT_EQ(cable_modules().size(), c.removed ? 0u : 2u);
    EXPECT_EQ(modules().size(), others.size() + (c.removed ? 0u : 2u)) << "nothing else was unloaded";
  }
}

// A run that never used the cable a killed run left still removes it.
TEST_F(VirtualCableTest, ReleaseRemovesAnEndedRunsCableEvenUnused) {
  start(kNoCable);
  if (HasFatalFailure()) return;
  const std::string own = own_cable_mark();
  {
    auto left = PulseHost::create(
        {"", "Quenda test", std::chrono::milliseconds(5000), own.substr(0, own.rfind('/')) + "/1"});
    ASSERT_TRUE(left->ensure_virtual_cable().ok());
  }
  ASSERT_EQ(cable_modules().size(), 2u);
  ASSERT_TRUE(host_->devices().ok());
  host_->release_virtual_cable();
  EXPECT_TRUE(cable_modules().empty());
}

}  // namespace
}  // namespace quenda::audio
