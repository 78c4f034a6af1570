/*
 * Serves the built-in assets to WebKit on the page scheme and produces the texts that pass between
 * page and program. A request's path is looked up in the context's asset table, the stored Brotli
 * bytes are unpacked, and the reply carries the content security policy, as do the error replies.
 * In the other direction, the injected script posts a command as JSON text, which is decoded here,
 * and its reply goes back as JSON with an ok flag. Events reach the page as small scripts calling
 * the dispatch function that the injected script defined.
 */
#include "page.hpp"

#include <brotli/decode.h>
#include <libsoup/soup.h>

#include "quenda/desktop/gtk_backend.hpp"

namespace quenda::desktop::gtk {

// ---- pure helpers ----------------------------------------------------------------

std::string page_url(std::string_view asset) {
  while (!asset.empty() && asset.front() == '/') asset.remove_prefix(1);
  // Leading slashes are gone by now, so "app.js", "/app.js" and "//app.js" all give the same
  // address, with one slash after the origin.
  return std::string(kPageOrigin) + "/" + std::string(asset);
}

// Appends a script-src directive built from the digests. For example, "default-src 'self'; " with
// the source sha256-abc becomes "default-src 'self'; script-src 'sha256-abc'". In a policy the
// first directive of a name wins, so the appended one takes effect only if the policy has no
// script-src of its own.
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string> script_sources) {
  // Trailing separators would leave an empty directive between the policy's
  // last one and ours.
  while (!policy.empty() && (policy.back() == ';' || policy.back() == ' ')) policy.remove_suffix(1);
  std::string out(policy);
  // An empty policy gets no separator, so the result then starts directly with script-src.
  if (!out.empty()) out += "; ";
  // Digests only, no 'self': a script runs when its bytes are the ones built
  // in. WebKit applies a digest to an external script through the element's
  // integrity attribute, which the page therefore carries.
  out += "script-src";
  for (const auto& source : script_sources) out += " '" + source + "'";
  // With no digests, 'none' says outright that no script may run.
  if (script_sources.empty()) out += " 'none'";
  return out;
}

// Unpacks one complete Brotli stream held in memory. The decoder fills a fixed buffer repeatedly,
// so the unpacked size need not be known beforehand: 40000 bytes arrive as 16384, 16384 and 7232.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> packed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return Error("Brotli decoder: out of memory");
  std::vector<std::uint8_t> out;
  std::size_t available_in = packed.size();
  const std::uint8_t* next_in = packed.data();
  std::uint8_t chunk[16384];
  for (;;) {
    // The output window is reset on each pass, while available_in and next_in keep their values
    // because the decoder advances them through the input.
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // next_out now points just past the bytes written. They are copied before the result is
    // examined, since the pass that reports success can also deliver the last bytes.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return Error("Brotli stream: bytes after the end");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // This continues the enclosing for loop, which offers the decoder an empty buffer again.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All the input was handed over at the start, so a request for more means the stream is
        // cut short. Empty input ends here too.
        return Error("Brotli stream: truncated");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Error(std::string("Brotli stream: ") +
                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

bool is_page_address(std::string_view uri) {
  // The colon is part of the prefix, so a longer scheme that merely begins with the same letters
  // does not match.
  const std::string prefix = std::string(kPageScheme) + ":";
  return uri.size() >= prefix.size() && g_ascii_strncasecmp(uri.data(), prefix.c_str(), prefix.size()) == 0;
}

// Tells whether an address names an HTML asset in the table. The origin is compared without regard
// to case, but the asset path must match exactly.
bool is_page_document(const Context& context, std::string_view uri) {
  const std::string origin = std::string(kPageOrigin) + "/";
  if (uri.size() < origin.size() || g_ascii_strncasecmp(uri.data(), origin.c_str(), origin.size()) != 0)
    return false;
  // Starts one character early to keep the slash that asset keys begin with, and stops before a
  // query or fragment: "/a.html?x#y" gives "/a.html". With neither present, the count is huge and
  // substr clamps it to the end.
  std::string key(uri.substr(origin.size() - 1, uri.find_first_of("?#") - (origin.size() - 1)));
  // The same default as in on_page_request; the two must agree, or the root page would be served
  // but not recognised as a document.
  if (key == "/") key = "/index.html";
  const auto found = context.assets.find(key);
  return found != context.assets.end() && found->second.mime_type == "text/html";
}

namespace {

// Text for the page: non-ASCII escaped (the script is handed over as UTF-8 but
// this keeps U+2028 and friends out of the source), bytes that are not UTF-8
// replaced instead of failing the whole message.
std::string to_script_json(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

const std::string& page_api_script() {
  // The channel is captured before any page script runs, so a page cannot
  // swap it. listen() needs no round trip: events are filtered here.
  static const std::string script = std::string(R"JS((function () {
  'use strict';
  if (window.__DESKTOP__) return;
  var channel = window.webkit.messageHandlers[')JS") +
                                    kMessageHandler + R"JS('];
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {
    if (args === undefined) args = {};
    var message;
    try {
      message = JSON.stringify({ command: String(command), args: args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler is not a function');
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return Promise.resolve(function unlisten() { listeners.delete(id); });
  }
  function dispatch(event, payload) {
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      try { entry.handler({ event: event, payload: payload }); } catch (error) { console.error(error); }
    });
  }
  var api = { invoke: invoke, listen: listen };
  Object.defineProperty(api, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__DESKTOP__', { value: Object.freeze(api) });
})();
)JS";
  return script;
}

// Both arguments are inserted as JSON, which is also valid JavaScript, so quotes in the event name
// or payload cannot end the expression early. Where the page API is not defined, the && makes the
// script do nothing.
std::string event_script(std::string_view event, const Json& payload) {
  return "window.__DESKTOP__&&window.__DESKTOP__.__dispatch(" + to_script_json(Json(std::string(event))) +
         "," + to_script_json(payload) + ");";
}

Result<CommandMessage> decode_command_message(std::string_view text) {
  // With exceptions off, a parse failure yields a discarded value, which is not an object and so
  // fails the check below.
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
    return Error("malformed command message");
  CommandMessage out{message["command"].get<std::string>(), nullptr};
  // Missing args stay null. When present they may be any JSON type, as only the command is
  // checked.
  if (auto it = message.find("args"); it != message.end()) out.args = std::move(*it);
  return out;
}

// The keys are the ones invoke() in the page script reads: ok chooses between returning value and
// throwing it.
std::string command_reply(bool ok, const Json& value) {
  return to_script_json(Json{{"ok", ok}, {"value", value}});
}

// ---- the page scheme ----------------------------------------------------------------

namespace {

// Lives as long as the scheme registration, which deletes it. The context is only borrowed.
struct PageScheme {
  const Context* context;
  std::string policy;
};

// Answers a request with the given status and body. The caller keeps its own reference to body and
// may drop it on return, because the stream holds another.
void respond(WebKitURISchemeRequest* request, const PageScheme& scheme, guint status,
             const std::string& mime_type, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", scheme.policy.c_str());
  // Text assets are UTF-8; without a charset WebKit would read them as Latin-1.
  const std::string content_type = mime_type.starts_with("text/") ? mime_type + "; charset=utf-8" : mime_type;
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& scheme = *static_cast<const PageScheme*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A std::string cannot be built from a null pointer, so a missing path becomes empty and then
  // falls back to the index page.
  std::string key = path != nullptr ? path : "";
  if (key.empty() || key == "/") key = "/index.html";
  const auto found = scheme.context->assets.find(key);
  if (found == scheme.context->assets.end()) {
    GBytes* empty = g_bytes_new_static("", 0);
    respond(request, scheme, SOUP_STATUS_NOT_FOUND, "text/plain", empty);
    g_bytes_unref(empty);
    return;
  }
  auto bytes = brotli_decompress(found->second.brotli);
  if (!bytes) {
    const std::string text = "asset " + key + ": " + bytes.error().full();
    GBytes* body = g_bytes_new(text.data(), text.size());
    respond(request, scheme, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain", body);
    g_bytes_unref(body);
    return;
  }
  // The vector moves to the heap because WebKit may read the body after this function returns. The
  // GBytes wraps its storage without copying and deletes the vector when the last reference goes.
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes).value());
  GBytes* body = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      owned);
  respond(request, scheme, SOUP_STATUS_OK, found->second.mime_type, body);
  g_bytes_unref(body);
}

}  // namespace

void serve_page_assets(WebKitWebContext* web_context, const Context& context, std::string policy) {
  // Requests arrive long after this call, so their data is allocated on the heap and freed by the
  // destroy callback passed at registration.
  auto* scheme = new PageScheme{&context, std::move(policy)};
  const std::string name(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, name.c_str(), on_page_request, scheme,
                                         [](gpointer p) { delete static_cast<PageScheme*>(p); });
  // A secure context, like https: pages get the same APIs they would there.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        name.c_str());
}

}  // namespace quenda::desktop::gtk
