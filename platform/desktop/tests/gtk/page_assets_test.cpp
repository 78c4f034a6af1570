// The page's way into the program, without a display: what quenda_embed_page
// compiles in comes back byte for byte, with the policy sources of its
// scripts; the policy sent with the page keeps its own directives.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "probe_page.hpp"
#include "quenda/desktop/gtk_backend.hpp"
#include "x_session.hpp"

namespace quenda::desktop::gtk {
namespace {

// The digest is encoded from its 32 raw bytes, not from hex text, which gives 44 base64 characters
// ending in one "=". Policy sources and integrity attributes both use this form, so one string
// serves both checks below.
std::string sha256_source(const std::string& bytes) {
  guint8 digest[32];
  // In and out: it passes the size of the buffer in and holds the number of bytes written
  // afterwards, which is what gets encoded.
  gsize length = sizeof digest;
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string out = std::string("sha256-") + base64;
  g_free(base64);
  return out;
}

TEST(PageAssets, EveryFileComesBackAsItWas) {
  Context context;
  probe_page(context);
  const std::filesystem::path dir(PROBE_PAGE_DIR);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Counted for the size check after the loop. The loop shows that each file has an asset, and
    // equal counts then rule out assets that have no file.
    ++files;
    // Appended: GCC 12's -Wrestrict misfires at -O3 on `"/" + temporary`.
    std::string key = "/";
    // The key is the path below the page folder with forward slashes, so fonts/a.woff2 in that
    // folder would be looked up as "/fonts/a.woff2".
    key += entry.path().lexically_relative(dir).generic_string();
    SCOPED_TRACE(key);
    const auto found = context.assets.find(key);
    // Has to stop the test here, because the iterator is dereferenced just below.
    ASSERT_NE(found, context.assets.end());
    const std::string original = testing::read_file(entry.path());
    const auto bytes = brotli_decompress(found->second.brotli);
    ASSERT_TRUE(bytes) << bytes.error().full();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), original);
    // Strictly smaller, so the stored bytes cannot be a plain copy. An empty file, or one too
    // small or dense to shrink, fails here even if it comes back intact.
    EXPECT_LT(found->second.brotli.size(), original.size());
  }
  EXPECT_EQ(context.assets.size(), files);

  struct Type {
    const char* key;
    const char* mime_type;
  } types[] = {{"/index.html", "text/html"}, {"/main.js", "text/javascript"}, {"/style.css", "text/css"}};
  for (const auto& t : types) EXPECT_EQ(context.assets.at(t.key).mime_type, t.mime_type) << t.key;

  // Every script's digest, computed here from the files themselves.
  const std::string main_js = sha256_source(testing::read_file(dir / "main.js"));
  // Vector equality also fixes order and count: the digest of main.js comes first, that of
  // unlisted.js second, and a third entry fails the test.
  EXPECT_EQ(context.script_hashes,
            (std::vector<std::string>{main_js, sha256_source(testing::read_file(dir / "unlisted.js"))}));
  // The test page pins main.js by the same digest (the policy admits nothing else).
  EXPECT_NE(testing::read_file(dir / "index.html")
                .find("<script src=\"main.js\" integrity=\"" + main_js + "\"></script>"),
            std::string::npos)
      << "pin main.js in page/index.html: integrity=\"" << main_js << "\"";
}

// Each bad input must yield an error instead of partial output. Two are made from a real packed
// asset, so they are valid up to the point of damage.
TEST(PageAssets, BrokenStreamsAreRefused) {
  Context context;
  probe_page(context);
  const auto& packed = context.assets.at("/main.js").brotli;
  // The iterator arithmetic needs a packed stream of at least four bytes.
  const std::vector<std::uint8_t> truncated(packed.begin(), packed.end() - 4);
  // A complete stream plus one extra byte: decoding reaches a proper end, so only a check for
  // leftover input can refuse it.
  std::vector<std::uint8_t> trailing = packed;
  trailing.push_back(0);
  const std::vector<std::uint8_t> garbage(64, 0xff);
  const std::vector<std::uint8_t>* bad_streams[] = {&truncated, &trailing, &garbage};
  for (const auto* bad : bad_streams) EXPECT_FALSE(brotli_decompress(*bad)) << bad->size() << " bytes";
}

TEST(PagePolicy, ScriptSourcesFollowThePolicysOwnDirectives) {
  // Case keeps references to these vectors, so they must outlive the loop over the cases.
  const std::vector<std::string> one{"sha256-AAA="}, two{"sha256-AAA=", "sha256-BBB="}, none;
  struct Case {
    const char* policy;
    const std::vector<std::string>& sources;
    const char* want;
  } cases[] = {
      {"default-src 'self'; connect-src ipc: http://ipc.localhost", one,
       "default-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'sha256-AAA='"},
      {"default-src 'self';", two, "default-src 'self'; script-src 'sha256-AAA=' 'sha256-BBB='"},
      {"default-src 'self' ; ", none, "default-src 'self'; script-src 'none'"},
      {"", one, "script-src 'sha256-AAA='"},
  };
  // The cases pin how the parts are joined. "default-src 'self' ; " loses its trailing space and
  // semicolon before "; script-src" is added, so no empty directive appears. An empty policy gets
  // no leading separator, and an empty source list becomes 'none'.
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_sources(c.policy, c.sources), c.want) << c.policy;
}

// The leading slash is optional: either form ends up with exactly one slash after the host.
TEST(PagePolicy, PageAddresses) {
  EXPECT_EQ(page_url("index.html"), "quenda://localhost/index.html");
  EXPECT_EQ(page_url("/fonts/a.woff2"), "quenda://localhost/fonts/a.woff2");
}

// The documents a window may show: the HTML assets, and nothing for which
// the page scheme would answer 404.
TEST(PagePolicy, OnlyHtmlAssetsArePages) {
  Context context;
  probe_page(context);
  // An address needs the right scheme, the right host and an HTML asset. Query and fragment do not
  // count, the scheme's case is ignored, and a bare "/" is accepted as a page. main.js is an asset
  // but not HTML, while missing.html has the right ending but no asset.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"quenda://localhost/index.html", true},
      {"quenda://localhost/", true},
      {"quenda://localhost/index.html?x=1", true},
      {"quenda://localhost/index.html#top", true},
      {"QUENDA://localhost/index.html", true},
      {"quenda://localhost/missing.html", false},
      {"quenda://localhost/index.html.bak", false},
      {"quenda://localhost/main.js", false},
      {"quenda://localhost/style.css", false},
      {"quenda://elsewhere/index.html", false},
      {"quenda:index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, page] : cases) EXPECT_EQ(is_page_document(context, uri), page) << uri;
}

}  // namespace
}  // namespace quenda::desktop::gtk
