// Checks the packed table that the build made from the web folder.
#include "web/packed.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tx::web {
namespace {

const File* Find(std::string_view path) {
  for (const File& f : Files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

TEST(PackedTest, ServedFiles) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"vue.global.prod.js", "text/javascript"},
      {"icon.svg", "image/svg+xml"},
      {"sw.js", "text/javascript"},
      {"manifest.json", "application/json"},
      {"icon-192.png", "image/png"},
      {"icon-512.png", "image/png"},
      {"icon-maskable-512.png", "image/png"},
      {"apple-touch-icon.png", "image/png"},
      {"download.html", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const File* f = Find(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->type, c.type) << c.path;
    EXPECT_FALSE(f->bytes.empty()) << c.path;
  }
}

TEST(PackedTest, TableIsSortedAndUnique) {
  std::set<std::string_view> seen;
  std::string_view last;
  for (const File& f : Files()) {
    EXPECT_TRUE(seen.insert(f.path).second) << f.path;
    EXPECT_LT(last, f.path);
    EXPECT_FALSE(f.path.starts_with("/")) << f.path;
    last = f.path;
  }
}

// The page is one file: every piece was included, and it loads the
// framework beside it rather than from anywhere else.
TEST(PackedTest, PageIsAssembled) {
  const File* page = Find("index.html");
  ASSERT_NE(page, nullptr);
  std::string_view html = page->bytes;
  EXPECT_EQ(html.find("@include"), std::string_view::npos);
  EXPECT_NE(html.find("<script src=\"vue.global.prod.js\"></script>"), std::string_view::npos);
  EXPECT_NE(html.find("<title>Tarnix</title>"), std::string_view::npos);
  EXPECT_NE(html.find("Vue.createApp"), std::string_view::npos);
  EXPECT_EQ(html.find("src=\"http"), std::string_view::npos);
  EXPECT_EQ(html.find("href=\"http"), std::string_view::npos);
  EXPECT_EQ(html.find("v-html"), std::string_view::npos);
}

// The build stamps its release into the page and into the service worker's
// cache name, so that each release's files replace the last one's.
TEST(PackedTest, ReleaseIsStamped) {
  const File* page = Find("index.html");
  const File* worker = Find("sw.js");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(worker, nullptr);
  const std::string version = TX_VERSION;
  EXPECT_NE(page->bytes.find("const APP_VERSION = \"" + version + "\";"), std::string_view::npos);
  EXPECT_NE(worker->bytes.find("const CACHE = \"tarnix-\" + \"" + version + "\";"),
            std::string_view::npos);
  EXPECT_EQ(worker->bytes.find("@@"), std::string_view::npos);
}

}  // namespace
}  // namespace tx::web
