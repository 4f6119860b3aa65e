/*
 * Follows a requested path to a stored file, its unpacked bytes and its content type, and checks
 * the script hash and the security policy that go with a page. The embedded table is compared with
 * the files in the build's dist folder, read when the test runs. The Resolver fixture uses a small
 * table compressed on the spot instead, so that fallbacks and a damaged entry can be tried; the
 * functions for key, type and policy are also tested by themselves.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/shell/page_files.hpp"
#include "app/shell/page_request.hpp"
#include "app/shell/script_hash.hpp"

namespace qv::shell {
namespace {

std::string dist_file(const char* name) {
  // Binary mode keeps the line ends as they are on disk, which the byte comparison needs. A file
  // that can't be opened reads as an empty string.
  std::ifstream in(std::string(QUORVEL_DIST_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  // Brotli takes the room available through size and returns the length written through it, so the
  // buffer is cut to that length afterwards.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 20, BROTLI_MODE_TEXT, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(PageFiles, EmbeddedTableHoldsTheThreeFilesCompressedInOrder) {
  PageFiles files = embedded_page_files();
  ASSERT_EQ(files.entries().size(), 3u);
  const char* names[] = {"index.html", "app.js", "app.css"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(files.entries()[i].key, std::string("/") + names[i]);
    std::string plain = dist_file(names[i]);
    auto fetched = files.fetch(files.entries()[i].key);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(to_string(*fetched), plain) << "the bytes, line ends included, are kept";
    // Stored bytes equal to the plain text would mean the file was embedded without compression.
    EXPECT_NE(std::string(files.entries()[i].stored.begin(), files.entries()[i].stored.end()),
              plain);
  }
  // The table matches keys exactly, with letter case and the leading slash counting. Tidying up a
  // path is left to the request functions tested further down.
  EXPECT_FALSE(files.fetch("/APP.js"));
  EXPECT_FALSE(files.fetch("app.js"));
}

TEST(PageFiles, HashesForAPageAreTheBuildTimeScriptHash) {
  PageFiles files = embedded_page_files();
  auto hashes = files.hashes_for("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHash::Kind::Script);
  // Worked out again from the script on disk, so a table built from another app.js fails here.
  EXPECT_EQ(hashes[0].value, script_hash(dist_file("app.js")));
  // A SHA-256 sum has 32 bytes, which is 44 characters in base64; with 'sha256- before it (8) and
  // the closing quote (1) that makes 53.
  EXPECT_EQ(hashes[0].value.size(), 53u);
}

TEST(PageFiles, ScriptHashIgnoresCrLfLineEnds) {
  // The last two cases show that CRLF alone or mixed with LF gives the same hash as LF alone.
  struct Case {
    std::string_view source, hash;
  } cases[] = {
      // sha256 of "" and of "a\nb\n", in base64
      {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"a\nb\n", "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
      {"a\r\nb\r\n", "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
      {"a\r\nb\n", "'sha256-kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source));
    EXPECT_EQ(script_hash(c.source), c.hash);
  }
  // A lone CR is content, not a line end.
  EXPECT_NE(script_hash("a\rb\n"), script_hash("ab\n"));
}

// A table of our own: a page, a script, a nested page and a damaged stream.
class Resolver : public ::testing::Test {
 protected:
  // Declared ahead of entries_ and files_, which are built from these buffers in that order.
  // script_ serves two keys, so the stylesheet's body is also "SCRIPT".
  std::vector<std::uint8_t> index_ = compress("INDEX"), script_ = compress("SCRIPT"),
                            about_ = compress("ABOUT"), guide_ = compress("GUIDE"),
                            broken_ = {0x1b, 0x40, 0x00, 0x00, 0x11};
  std::vector<PageFileEntry> entries_ = {
      {"/index.html", index_}, {"/app.js", script_},   {"/about.html", about_},
      {"/docs/index.html", guide_}, {"/broken.js", broken_}, {"/中文.css", script_}};
  PageFiles files_{entries_, {}};
};

TEST_F(Resolver, RequestsResolveAsTheWindowExpects) {
  // A path without an entry of its own is tried with ".html" added ("/about") and as a folder with
  // an index ("/docs"); failing that, the main page is served. The type still follows the path
  // asked for, so "/nothing/here.png" gets the INDEX body as image/png. The path ends at the first
  // "?" or "#", which is why the slash in "/app.js?a#b/c" plays no part.
  struct Case {
    std::string_view path, key, body, type;
  } cases[] = {
      {"/", "/index.html", "INDEX", "text/html"},
      {"", "/index.html", "INDEX", "text/html"},
      {"/index.html", "/index.html", "INDEX", "text/html"},
      {"/app.js", "/app.js", "SCRIPT", "text/javascript"},
      {"/app.js/", "/app.js", "SCRIPT", "text/javascript"},
      {"/app.js?v=2", "/app.js", "SCRIPT", "text/javascript"},
      {"/app.js#top", "/app.js", "SCRIPT", "text/javascript"},
      {"/app.js?a#b/c", "/app.js", "SCRIPT", "text/javascript"},
      {"/app%2Ejs", "/app.js", "SCRIPT", "text/javascript"},
      {"//app.js", "/app.js", "SCRIPT", "text/javascript"},
      {"/./app.js", "/app.js", "SCRIPT", "text/javascript"},
      {"/App.js", "/index.html", "INDEX", "text/javascript"},  // exact keys; type from the path
      {"/about", "/about.html", "ABOUT", "text/html"},
      {"/docs", "/docs/index.html", "GUIDE", "text/html"},
      {"/docs/", "/docs/index.html", "GUIDE", "text/html"},
      {"/nothing/here.png", "/index.html", "INDEX", "image/png"},
      {"/broken.js", "/index.html", "INDEX", "text/javascript"},  // damaged counts as absent
      {"/%E4%B8%AD%E6%96%87.css", "/中文.css", "SCRIPT", "text/css"},
      {"/%FF.css", "/index.html", "INDEX", "text/css"},
      {"/%zz", "/index.html", "INDEX", "text/html"},
      {"/app.css", "/index.html", "INDEX", "text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto r = resolve_page_request(files_, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(to_string(r->body), c.body);
    EXPECT_EQ(r->content_type, c.type);
    // Depends on the file served, not on the path or type: "/nothing/here.png" counts as a page
    // because it falls back to "/index.html".
    EXPECT_EQ(r->is_page, std::string_view(c.key).ends_with(".html"));
  }
}

TEST(RequestKey, PercentDecodingReplacesBadUtf8) {
  // In "/%C3%28" the second byte is a plain "(" and survives; only the lead byte is replaced. A
  // sequence that is valid so far but cut off gives one replacement, while the surrogate gives one
  // for each of its three bytes. An incomplete escape such as "%2" stays as written, and trailing
  // slashes are all removed.
  struct Case {
    std::string_view path, key;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%C3%28", "/\xEF\xBF\xBD("},             // a lead byte without its continuation
      {"/%E2%82", "/\xEF\xBF\xBD"},              // one replacement for a cut-off sequence
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%2", "/%2"},
      {"/a%2Fb", "/a/b"},
      {"/a/", "/a"},
      {"/a//", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(request_key(c.path), c.key);
  }
}

TEST(ContentType, FromTheRequestedPathsEnding) {
  // Only a dot inside the last name, after its first character, starts an ending: neither the dot
  // in "/a.b/c" nor the one in "/.js" does, so both are text/html, as is a name without a dot.
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html"}, {"/app.js", "text/javascript"}, {"/app.css", "text/css"},
      {"/x.json", "application/json"}, {"/x.svg", "image/svg+xml"}, {"/a.b/c", "text/html"},
      {"/.js", "text/html"},          {"/settings", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
}

TEST(ContentSecurityPolicy, AllowsOnlyOwnFilesScriptAndTheVersionCheck) {
  // The hash already carries its single quotes, as script_hash returns it, and goes into the
  // policy unchanged.
  std::vector<CspHash> hashes = {{CspHash::Kind::Script, "'sha256-abc='"}};
  std::string csp = content_security_policy(hashes, "https://updates.example");
  for (std::string_view part :
       {"default-src 'none'", "script-src 'self' 'sha256-abc='", "style-src 'self'",
        "style-src-attr 'unsafe-inline'", "connect-src 'self' https://updates.example",
        "object-src 'none'", "base-uri 'none'", "frame-src 'none'"}) {
    SCOPED_TRACE(std::string(part));
    EXPECT_NE(csp.find(part), std::string::npos);
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Searched together with its directive, because 'unsafe-inline' on its own is expected in
  // style-src-attr.
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

}  // namespace
}  // namespace qv::shell
