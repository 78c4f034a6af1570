// quenda_embed: turns a folder of page files into C++ for the desktop layer.
//
//   quenda_embed <function> <out.cpp> <out.hpp> <folder> <file>...
//
// Every file (given by its path, which must lie inside <folder>) is
// Brotli-compressed at the highest quality and stored under its key, "/" and
// its path relative to the folder ("/index.html", "/fonts/a.woff2"). Every
// script (.js, .mjs) also gets its Content-Security-Policy source,
// "sha256-<base64 of the SHA-256 of its bytes>", so that the policy follows
// the script's content and is never written by hand.
//
// The generated function, `void <function>(quenda::desktop::Context&)`, adds
// the assets and script sources to a context. <function> may be qualified
// ("a::b::page_assets"): the namespaces are opened around it. Output files are
// rewritten only when their content changes, so an unchanged page does not
// recompile what includes the header.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string function;
  fs::path cpp;
  fs::path hpp;
  fs::path folder;
  std::vector<fs::path> files;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "quenda_embed: %s\n", message.c_str());
  std::exit(1);
}

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `text` to `path` unless the file already holds exactly that.
void write_if_changed(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (old == text) return;
  }
  in.close();
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

std::vector<unsigned char> brotli(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             bytes.data(), &size, out.data()))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

std::string script_source(const std::vector<unsigned char>& bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, bytes.data(), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = std::string("sha256-") + base64;
  g_free(base64);
  return source;
}

// The MIME types a page uses; anything else is served as bytes.
std::string mime_type(const fs::path& path) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},    {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},    {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},     {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  for (const auto& [suffix, type] : types)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

bool is_script(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".js" || ext == ".mjs";
}

// A C++ string literal for `text` (keys and types are plain ASCII paths, but
// escape anything unusual rather than trust that).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<std::string> split_qualified(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", start)) {
    parts.push_back(name.substr(start, at - start));
    start = at + 2;
  }
  parts.push_back(name.substr(start));
  for (const auto& part : parts) {
    const bool ident =
        !part.empty() && (g_ascii_isalpha(part[0]) || part[0] == '_') &&
        std::all_of(part.begin(), part.end(), [](unsigned char c) { return g_ascii_isalnum(c) || c == '_'; });
    if (!ident) fail("not a C++ function name: " + name);
  }
  return parts;
}

Options parse(int argc, char** argv) {
  if (argc < 6) fail("usage: quenda_embed <function> <out.cpp> <out.hpp> <folder> <file>...");
  Options options{argv[1], argv[2], argv[3], fs::weakly_canonical(argv[4]), {}};
  for (int i = 5; i < argc; ++i) options.files.emplace_back(fs::weakly_canonical(argv[i]));
  std::sort(options.files.begin(), options.files.end());
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::vector<std::string> name = split_qualified(options.function);
  std::string open_ns, close_ns;
  if (name.size() > 1) {
    std::string ns;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) ns += (i ? "::" : "") + name[i];
    open_ns = "namespace " + ns + " {\n\n";
    close_ns = "\n}  // namespace " + ns + "\n";
  }
  const std::string& function = name.back();

  std::ostringstream hpp;
  hpp << "// Generated by quenda_embed from " << options.folder.filename().string()
      << "/. Do not edit.\n#pragma once\n\n#include \"quenda/desktop/desktop.hpp\"\n\n"
      << open_ns << "// Adds the page's Brotli-compressed files and its scripts' policy sources.\n"
      << "void " << function << "(quenda::desktop::Context& context);\n"
      << close_ns;

  std::ostringstream data, body;
  std::vector<std::string> sources;
  int index = 0;
  for (const fs::path& file : options.files) {
    const fs::path relative = file.lexically_relative(options.folder);
    if (relative.empty() || *relative.begin() == "..")
      fail(file.string() + " is not inside " + options.folder.string());
    const std::vector<unsigned char> bytes = read_file(file);
    const std::vector<unsigned char> packed = brotli(bytes);
    if (is_script(file)) sources.push_back(script_source(bytes));

    data << "// " << relative.generic_string() << ": " << bytes.size() << " bytes\n"
         << "const unsigned char asset_" << index << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i)
      data << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(packed[i]) << ",";
    data << "\n};\n";
    // Appended rather than `"/" + temporary`, on which GCC 12's -Wrestrict
    // misfires at -O3.
    std::string key = "/";
    key += relative.generic_string();
    body << "  context.assets.insert_or_assign(" << literal(key) << ", quenda::desktop::Asset{"
         << literal(mime_type(file)) << ", {asset_" << index << ", asset_" << index << " + sizeof asset_"
         << index << "}});\n";
    ++index;
  }
  for (const auto& source : sources)
    body << "  context.script_hashes.push_back(" << literal(source) << ");\n";

  std::ostringstream cpp;
  cpp << "// Generated by quenda_embed from " << options.folder.filename().string()
      << "/. Do not edit.\n#include \"" << options.hpp.filename().string() << "\"\n\n"
      << "namespace {\n\n"
      << data.str() << "\n}  // namespace\n\n"
      << open_ns << "void " << function << "(quenda::desktop::Context& context) {\n"
      << (index == 0 ? "  (void)context;\n" : "") << body.str() << "}\n"
      << close_ns;

  write_if_changed(options.hpp, hpp.str());
  write_if_changed(options.cpp, cpp.str());
  return 0;
}
