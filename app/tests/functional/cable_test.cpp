// The way a user turns cleaning on, end to end: the page's power button,
// clicked with the pointer where the page draws it, sends the page's "toggle"
// command; the program makes the cable in the sound server, the page and the
// tray icon show the running state, and noisy speech played into the fake
// microphone reaches "CABLE Output" denoised, as the offline denoiser cleans
// the same file. Then the tray menu's quit ends the program with 0 within 3 s
// (measured as checks.hpp says) and takes away the cable it made. Another
// program's sink holds the name the cable's own sink would have: the cable
// is made beside it, and its recording side records its own sink.
//
// It judges a live audio path, so it runs alone (label live-audio).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "checks.hpp"
#include "e2e_support.hpp"
#include "wav_io.hpp"

namespace quenda::app_testing {
namespace {

namespace e2e = engine::e2e;

std::vector<float> read_raw_floats(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The offline denoiser's output for `in`, aligned with it.
std::vector<float> offline_denoise(const std::string& in, const std::string& out) {
  if (run_tool({QUENDA_DENOISE_TOOL, "--align", in, out}, {}, out + ".log") != 0) return {};
  auto read = wav::read_file(out);
  return read.ok() ? read->samples : std::vector<float>{};
}

// How much of `recording` matches `reference`, found in it and then followed
// window by window; silences in the recording (the sound server ran out of
// the program's data) set apart.
e2e::PathVerdict judge(std::span<const float> reference, std::span<const float> recording) {
  const auto at = e2e::align(
      reference, recording, 0,
      static_cast<std::ptrdiff_t>(recording.size()) - static_cast<std::ptrdiff_t>(reference.size()) / 2);
  return e2e::judge_path(reference, recording, at.lag, e2e::zero_runs(recording), {});
}

TEST(AppCable, PowerButtonSendsTheCleanedMicrophoneToTheCable) {
  auto run = start_on_xembed("quenda", WindowManager::none,
                             "load-module module-null-sink sink_name=quenda_cable_input "
                             "sink_properties='device.description=\"Other Output\"'\n");
  ASSERT_TRUE(run);
  // Plain references rather than a structured binding, which lambdas below
  // capture (clang 14 cannot capture a binding).
  auto& desktop = run->desktop;
  auto& program = run->program;
  auto& icon = run->icon;
  const ScreenRect card = expected_card(icon.rect);
  ASSERT_EQ(card_mismatch(*desktop, card), "") << program->log();
  EXPECT_TRUE(desktop->cable_parts().empty()) << "a cable before cleaning was asked for";

  // The tray icon, seen with the popover away (its window lies over it):
  // off, its dot is grey. The dot's middle keeps its colour when the tray
  // scales the icon down; a tight tolerance keeps out the rim's blend with
  // the panel.
  auto icon_pixels = [&](Rgb colour) {
    const auto shot = desktop->screen().capture();
    return shot ? shot->count(icon.rect, colour, 6) : -1;
  };
  desktop->focus_elsewhere();
  ASSERT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s));
  // The panel repaints the icon once the popover's window has gone.
  EXPECT_TRUE(poll_until([&] { return icon_pixels(kIconDotOff) >= 3; }, 20s)) << "the icon is not off";
  EXPECT_EQ(icon_pixels(kLime), 0);
  std::this_thread::sleep_for(400ms);  // a click reopens it only 300 ms after it lost the focus
  ASSERT_TRUE(desktop->click(icon.rect.centre_x(), icon.rect.centre_y()));
  ASSERT_EQ(card_mismatch(*desktop, card), "") << program->log();

  // The power button, where the page draws it.
  ASSERT_TRUE(desktop->click(card.x + kPowerButtonX, card.y + kPowerButtonY));
  ASSERT_TRUE(program->wait_for_running(true)) << program->log();
  EXPECT_EQ(desktop->cable_parts().size(), Desktop::made_cable_parts()) << "the cable's parts";
  // The page shows it: the button lights up.
  const int lit_x = card.x + kPowerButtonX - 20, lit_y = card.y + kPowerButtonY;
  EXPECT_TRUE(poll_until(
      [&] {
        const auto shot = desktop->screen().capture();
        return shot && near(shot->at(lit_x, lit_y), kLime, 12);
      },
      20s))
      << "the power button did not light up";
  // And the tray icon: its dot turns lime.
  desktop->focus_elsewhere();
  ASSERT_TRUE(poll_until([&] { return !desktop->popover_shown(); }, 20s));
  EXPECT_TRUE(poll_until([&] { return icon_pixels(kLime) >= 3 && icon_pixels(kIconDotOff) == 0; }, 20s))
      << "the icon did not turn on";

  // Noisy speech into the microphone, "CABLE Output" recorded meanwhile.
  const std::string cable_output = desktop->source_name("CABLE Output");
  ASSERT_NE(cable_output, "") << "no \"CABLE Output\" source";
  const std::string recorded = desktop->dir() / "cable.f32";
  // A short record buffer, so that what the cable carries reaches the file
  // as it comes rather than in seconds-long pieces.
  auto recorder = ChildProcess::spawn({"parec", "--device=" + cable_output, "--raw", "--latency-msec=20",
                                       "--format=float32le", "--rate=48000", "--channels=1", recorded},
                                      desktop->dir() / "parec.log");
  ASSERT_TRUE(recorder);
  // The speech is played once the recording has begun (the cable carries
  // silence meanwhile): on a busy machine parec can take more than a second
  // to start, and a recording that misses the start of the speech cannot be
  // judged.
  ASSERT_TRUE(poll_until([&] { return !read_file(recorded).empty() || !recorder->running(); }, 20s));
  ASSERT_TRUE(recorder->running()) << read_file(desktop->dir() / "parec.log");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(run_tool({"paplay", "--device=micfeed", QUENDA_NOISY_WAV}, {}, desktop->dir() / "paplay.log"), 0);
  std::this_thread::sleep_for(1s);
  recorder->stop(SIGINT);
  const auto cable = read_raw_floats(recorded);

  const auto input = wav::read_file(QUENDA_NOISY_WAV);
  ASSERT_TRUE(input.ok());
  const auto reference = offline_denoise(QUENDA_NOISY_WAV, desktop->dir() / "offline.wav");
  ASSERT_FALSE(reference.empty());
  ASSERT_GT(cable.size(), reference.size()) << "the recording is shorter than the file played";
  const auto cleaned = judge(reference, cable);
  const auto raw = judge(input->samples, cable);
  std::printf(
      "[ functional ] cable against the offline denoiser: %zu of %zu windows match (%zu set "
      "apart); against the noisy input: %zu of %zu\n",
      cleaned.good, cleaned.judged, cleaned.glitched, raw.good, raw.judged);
  ASSERT_GE(cleaned.judged, 20u) << "too few windows without a glitch to judge";
  EXPECT_GE(cleaned.good_fraction(), 0.7) << "the cable does not carry the denoised voice";
  EXPECT_LE(raw.good_fraction(), 0.5) << "the cable carries the microphone as it is";

  // Quit through the tray's menu.
  ASSERT_TRUE(desktop->quit_from_tray_menu(icon.rect)) << "no tray menu";
  expect_clean_end(*desktop, *program);
}

}  // namespace
}  // namespace quenda::app_testing
