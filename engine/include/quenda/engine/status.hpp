// What the audio engine reports to the rest of the application.
//
// The engine thread is the only writer of the `Status`; everyone else copies
// it out (Engine::snapshot) or receives a copy through the StatusListener
// after each change. `serialize_status` writes the JSON text the page gets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quenda/common/error.hpp"

namespace quenda::engine {

// Why no audio path runs. The numeric codes are stable: 1 to 3 are the
// failure codes of start_pipeline and are stored unchanged.
enum class Issue : std::uint8_t {
  // Microphone access refused. The engine never produces it; the page
  // handles it.
  permission_denied = 0,
  // No playback endpoint named like the virtual cable. Also the sound
  // server missing, where the cable lives in it (Linux): then in every
  // state, cleaning wanted or not, until the server is back.
  virtual_mic_missing = 1,
  // No usable microphone.
  microphone_missing = 2,
  // Any other failure while starting the audio path.
  device_failure = 3,
};

// The issue's name as the page knows it ("permissionDenied", ...).
const char* issue_name(Issue issue);

struct Status {
  // An audio path is running.
  bool running = false;
  // A start that the user asked for is under way.
  bool turning_on = false;
  // Why no audio path runs; none when nothing is wrong.
  std::optional<Issue> issue;
  // The microphone in use or, while no path runs, the one that would be used.
  std::optional<std::string> microphone;
  // The user's choice; none means the system default.
  std::optional<std::string> preferred;

  // Field by field; texts byte by byte, and a missing text differs from an
  // empty one (std::optional's comparison does exactly that).
  bool operator==(const Status&) const = default;
};

// Called on the engine thread with a copy of the new Status after every
// change, never while the status lock is held.
using StatusListener = std::function<void(Status)>;

// The compact JSON form: {"running":..,"turningOn":..,"issue":..,
// "microphone":..,"preferred":..} in that order, null for what is absent,
// no white space. Strings escape only what JSON requires (quotation mark,
// reverse solidus, control characters); other characters, non-ASCII ones
// included, are written as their UTF-8 bytes. Bytes of a text that are not
// valid UTF-8 are written as U+FFFD: the writer has no failing case.
Result<std::string> serialize_status(const Status& status);

}  // namespace quenda::engine
