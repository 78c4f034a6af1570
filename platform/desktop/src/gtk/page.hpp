// The page side of the GTK backend: serving the assets on the page scheme,
// the page API script, and the texts that cross the script message handler.
// UI thread only, except the pure text helpers.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

// The script message handler the page API posts to.
inline constexpr const char* kMessageHandler = "desktop";

// Serves `context`'s assets on the page scheme of `web_context`, every
// response (found or not) carrying `policy` as its Content-Security-Policy.
// `context` must outlive `web_context`.
void serve_page_assets(WebKitWebContext* web_context, const Context& context, std::string policy);

// True for an address on the page scheme.
bool is_page_address(std::string_view uri);

// Defines window.__DESKTOP__ (desktop.hpp); injected before every page script.
const std::string& page_api_script();

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const Json& payload);

// A command as the page API posts it.
struct CommandMessage {
  std::string command;
  Json args;
};
Result<CommandMessage> decode_command_message(std::string_view text);

// The text the page API turns into a resolved (`ok`) or rejected promise.
std::string command_reply(bool ok, const Json& value);

}  // namespace quenda::desktop::gtk
