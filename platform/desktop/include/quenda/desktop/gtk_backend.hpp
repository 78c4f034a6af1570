// The GTK 3 + WebKitGTK 4.1 backend of the desktop layer.
//
// build() below is its entry point: link `quenda_desktop_gtk`.
// A GtkApplication runs the event loop; every window is a GtkWindow holding a
// WebKitWebView whose pages come from the Context's assets, served on the
// "quenda" scheme (quenda://localhost/index.html) with the Context's content
// security policy. The page API (desktop.hpp) travels over one script message
// handler.
//
// Single instance: the application id is the Context's identifier, unique on
// the session bus. A second start hands its command line and current folder
// to the running instance and exits inside build(). A per-user lock file in
// the user's runtime folder (XDG_RUNTIME_DIR) keeps one instance where the
// bus cannot: a start that finds it taken prints "<product> is already
// running" and exits 0 inside build(), without handing anything over.
//
// Signals: SIGTERM, SIGINT and SIGHUP ask the event loop to end as
// App::exit(0) does (ExitRequested, then Exit, then exit code 0).
//
// The helpers after build() are what the backend does to a page's bytes and
// policy, declared here because they need no display.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenda/common/error.hpp"
#include "quenda/desktop/desktop.hpp"

namespace quenda::desktop::gtk {

// The application that `builder` describes, on the real desktop. A second
// instance hands over here and the process exits with 0 inside this call.
Result<std::unique_ptr<Runner>> build(const Builder& builder, Context context, int argc, char** argv);

// The scheme and host of the page assets.
inline constexpr std::string_view kPageScheme = "quenda";
inline constexpr std::string_view kPageOrigin = "quenda://localhost";

// The address of page asset `asset` ("index.html" or "/index.html").
std::string page_url(std::string_view asset);

// True for the address of one of `context`'s HTML assets (the origin's root
// is "/index.html"), query and fragment aside: the only documents a window
// shows, and so the only ones that get the page API. A missing asset's
// answer (404) is never one.
bool is_page_document(const Context& context, std::string_view uri);

// The policy sent with every page response: `policy` with its directives
// unchanged, followed by a script-src directive that allows exactly the given
// script sources ("sha256-..."; none: 'none'). An empty policy gives the
// script-src directive alone. A page's external script then runs only through
// an integrity attribute with its digest, <script src="main.js"
// integrity="sha256-...">; inline scripts and eval never run.
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string> script_sources);

// Decompresses a Brotli stream (an embedded asset).
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed);

}  // namespace quenda::desktop::gtk
