// Tests for the web packer's assembling and table writing.
#include "web/tools/assemble.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tx::web {
namespace {

// Gives each test a fresh folder under /tmp with a "screens" subfolder, so pieces can be included
// by a relative path; TearDown deletes the whole tree again.
class AssembleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/tx-assemble-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(fs::MakeDirs(fs::Join(dir_, "screens"), 0755));
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Writes `text` to `name` inside the test folder and returns the full path; a failed write is
  // only an EXPECT, so the test still runs on.
  std::string Put(const std::string& name, const std::string& text) {
    std::string path = fs::Join(dir_, name);
    EXPECT_TRUE(fs::WriteFile(path, text, 0644));
    return path;
  }

  std::string dir_;
};

TEST_F(AssembleTest, IncludesPieces) {
  // Having no final line feed checks that an included piece still ends its line: the output has
  // "let a = 1;\n".
  Put("a.js", "let a = 1;");  // no final line feed
  Put("screens/b.js", "let b = 2;\n");
  // An indented include inside an included file is still found, because the line is trimmed first;
  // b's text comes out without that indentation.
  Put("inner.html", "  @include screens/b.js\n");
  std::string page = Put("index.html",
                         "<script>\n  @include a.js\n@include inner.html\n</script>\n"
                         "<p>@include stays in text</p>\n");
  auto out = Assemble(page);
  ASSERT_TRUE(out) << out.error().message();
  // The last line keeps its "@include" because the directive only counts when it is the line's
  // whole trimmed text.
  EXPECT_EQ(*out, "<script>\nlet a = 1;\nlet b = 2;\n</script>\n<p>@include stays in text</p>\n");
}

// Every case rewrites index.html in the same folder. The "</SCRIPT>" case shows that the check
// ignores case, and loop.html includes itself until the depth limit stops it.
TEST_F(AssembleTest, Refusals) {
  struct Case {
    std::string piece_name, piece, page, want;
  } cases[] = {
      {"x.js", "let t = '</SCRIPT>';", "@include x.js\n", "would end its element"},
      {"x.js", "// <!-- comment", "@include x.js\n", "would end its element"},
      {"x.css", "a{} </style>", "@include x.css\n", "would end its element"},
      {"x.js", "", "@include missing.js\n", "missing.js"},
      {"x.js", "", "@include \n", "without a file name"},
      {"loop.html", "@include loop.html\n", "@include loop.html\n", "nest too deeply"},
  };
  for (const Case& c : cases) {
    Put(c.piece_name, c.piece);
    auto out = Assemble(Put("index.html", c.page));
    ASSERT_FALSE(out) << c.page;
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
}

TEST(FillSettingsTest, WritesScriptLiterals) {
  struct Case {
    std::string page, want;
  } cases[] = {
      {"const a = @@SITE@@;", R"(const a = "https://x.example";)"},
      {"@@QR@@@@SITE@@", R"("\u003csvg a=\"1\"\u003e\n\u003c/svg\u003e""https://x.example")"},
      {"no settings @ here", "no settings @ here"},
      {"one mark @@ only", "one mark @@ only"},
  };
  std::map<std::string, std::string> settings = {{"SITE", "https://x.example"},
                                                 {"QR", "<svg a=\"1\">\n</svg>"}};
  for (const Case& c : cases) {
    auto out = FillSettings(c.page, settings);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  auto missing = FillSettings("x = @@NONE@@;", settings);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("NONE"), std::string::npos);
}

TEST(GenerateTableTest, WritesEscapedSortedTable) {
  // The page's bytes are a, ", b, \, c, line feed, \x01, \xff and ?, which makes the length 9
  // checked below. The last three come out as octal escapes, with "?" as \077.
  auto out = GenerateTable({{"vue.global.prod.js", "x"}, {"index.html", "a\"b\\c\n\x01\xff?"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_LT(out->find("// index.html"), out->find("// vue.global.prod.js"));
  EXPECT_NE(out->find(R"("a\"b\\c\n")"), std::string::npos);
  EXPECT_NE(out->find(R"("\001\377\077")"), std::string::npos);
  EXPECT_NE(
      out->find(R"({"index.html", "text/html; charset=utf-8", std::string_view(kBytes0, 9)})"),
      std::string::npos);
  EXPECT_NE(out->find(R"("text/javascript")"), std::string::npos);
}

TEST(GenerateTableTest, Refusals) {
  // Covers an empty list, an empty path, a leading "/", "..", "//", an unknown extension (.txt)
  // and a repeated path.
  std::vector<std::vector<PackedFile>> cases = {
      {},
      {{"", "x"}},
      {{"/index.html", "x"}},
      {{"../index.html", "x"}},
      {{"a//b.js", "x"}},
      {{"notes.txt", "x"}},
      {{"a.js", "x"}, {"a.js", "y"}},
  };
  for (const auto& files : cases) {
    EXPECT_FALSE(GenerateTable(files)) << (files.empty() ? "(none)" : files[0].path);
  }
}

}  // namespace
}  // namespace tx::web
