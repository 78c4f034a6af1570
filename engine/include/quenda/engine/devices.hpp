// The device names the rest of the application shows: the microphones the
// user may choose from, and the name under which other programs find the
// cleaned voice (the virtual cable's recording side).
//
// microphone_names enumerates the endpoints afresh at every call, on the
// calling thread, and releases every handle it obtained before it returns.
// Names are UTF-8 and compared exactly (same bytes, case-sensitive).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenda/audio/device.hpp"

namespace quenda::engine {

// The names the user may choose from: capture endpoints with a readable,
// non-virtual name, each name once, in enumeration order. Empty when the
// endpoint list cannot be obtained.
std::vector<std::string> microphone_names(audio::Host& host);
std::vector<std::string> microphone_names();

// Stores the name of the cable's recording side, shown to the user, if no
// name was stored before; later calls change nothing. Thread-safe.
void set_virtual_capture_name(std::string_view name);
// The stored name, or none before the first call.
std::optional<std::string> virtual_capture_name();

}  // namespace quenda::engine
