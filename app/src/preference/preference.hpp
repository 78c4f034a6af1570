// The preferred microphone, remembered across starts in the one-line file
// "microphone" in the application's data folder.
//
// The file holds the chosen device name's UTF-8 bytes exactly as the page
// sent them, nothing else. It is written (or, for the system default,
// deleted) by the "select_microphone" command on the UI thread, and read once
// per run by the set-up, which trims white space at both ends. A missing,
// empty, unreadable, oversized or non-UTF-8 file means the system default.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenda/desktop/desktop.hpp"

namespace quenda::app {

inline constexpr std::string_view kPreferenceFileName = "microphone";
// A device name is a short line; a larger file is not one we wrote, and the
// start never reads more than this.
inline constexpr std::size_t kPreferenceReadLimit = 64 * 1024;

// The preference file's full path, or none when the data folder cannot be
// resolved.
std::optional<std::filesystem::path> preference_path(const desktop::App& app);

// The preferred microphone stored at `path`, or none. Only a regular file is
// read (a directory, a pipe or a device is ignored), and only when it holds
// at most kPreferenceReadLimit bytes of valid UTF-8 that are not all white
// space. Nothing is reported.
std::optional<std::string> read_preference(const std::filesystem::path& path);

// `text` without Unicode white space (the White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Writes `name` as the whole file at `path`, creating missing folders, or
// deletes the file when `name` is none. The name goes to a new file beside
// `path`, flushed to the disk and renamed over it, so an error leaves the
// previous file as it was and whatever else is at `path` (a link, a pipe) is
// replaced, never followed or opened. Deleting removes only a file or a link
// (never what it points to); a folder or a pipe in its place stays, as does
// a missing file, which is no error. Nothing blocks on what the path names.
// The caller may drop the error: the choice then holds for this run only.
Result<void> store_preference(const std::filesystem::path& path, const std::optional<std::string>& name);

}  // namespace quenda::app
