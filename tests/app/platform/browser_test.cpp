// Which addresses open_download_page may open, and the command line it starts.
#include <gtest/gtest.h>

#include "app/platform/browser.hpp"

namespace qv::test {
namespace {

TEST(DownloadUrl, OnlyTheDownloadPageOpens) {
  // Addresses pass when they equal this page or continue it with "/", "?" or "#". "/downloads"
  // merely begins with the same letters and is refused.
  const std::string page = "https://quorvel.example/download";
  const std::string no = "只允许打开官网下载页";
  const std::string bad = "链接包含非法字符";
  struct Case {
    std::string url;
    std::string error;  // empty: allowed
  };
  // The two errors separate two checks. "&", "%", quotes, "|" and line breaks after the page give
  // the character error, while a plain space is allowed. A wrong scheme, host, port or path gives
  // the other one, as does "/../admin", which leaves the page once resolved. Port 443 passes
  // because it is the default for https.
  const Case cases[] = {
      {page, ""},
      {page + "/", ""},
      {page + "/linux?v=2", ""},
      {page + "?v=2", ""},
      {page + "#latest", ""},
      {"https://quorvel.example:443/download", ""},
      {page + "/with space", ""},
      {page + "?a=1&b=2", bad},
      {page + "/%2e%2e/admin", bad},
      {page + "/x\"y", bad},
      {page + "/x|y", bad},
      {page + "/x\n", bad},
      {page + "?\r", bad},
      {"https://quorvel.example/downloads", no},
      {"https://quorvel.example/", no},
      {"https://quorvel.example", no},
      {"https://quorvel.example.evil.test/download", no},
      {"https://quorvel.example@evil.test/download", no},
      {"https://evil.test/?https://quorvel.example/download", no},
      {"https://quorvel.example:8443/download", no},
      {"http://quorvel.example/download", no},
      {"HTTPS://quorvel.example/download", no},
      {"https://Quorvel.example/download", no},
      {page + "/../admin", no},
      {page + "/.\t./admin", no},
      {page + "\\..\\admin", no},
      {"", no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_download_url(c.url, page);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A download page at a host's root lets every path of that host through.
  EXPECT_TRUE(check_download_url("https://quorvel.example/any/path", "https://quorvel.example").ok());
  // Even with a root page the host must match as a whole, not just as a prefix.
  EXPECT_FALSE(check_download_url("https://quorvel.example.evil.test/", "https://quorvel.example").ok());
}

TEST(DownloadUrl, StarterRunsWithoutAShell) {
  // Program and address are separate entries, so the address needs no quoting.
  EXPECT_EQ(browser_command("https://q.example/d"), (std::vector<std::string>{"xdg-open", "https://q.example/d"}));
  // A program that does not exist is reported with the system's text.
  auto missing = spawn_detached({"quorvel-no-such-program-4711", "x"});
  ASSERT_FALSE(missing.ok());
  // Error 2 is ENOENT, so a failed start has to come back to the caller although the program runs
  // detached.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  // The second entry is a single argument that `true` ignores; only a successful start is
  // expected.
  EXPECT_TRUE(spawn_detached({"true", "; rm -rf /nonexistent"}).ok());
}

}  // namespace
}  // namespace qv::test
