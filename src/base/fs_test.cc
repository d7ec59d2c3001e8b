#include "base/fs.h"

#include <gtest/gtest.h>

#include "testing/files/temp_dir.h"

namespace tx::fs {
namespace {

using testing::FileText;
using testing::TempDir;

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWin = PathStyle::kWindows;

TEST(FsTest, PathRules) {
  struct Case {
    const char* path;
    PathStyle style;
    std::vector<std::string> chain;
    std::string dir;
  };
  const Case cases[] = {
      {"/a/b/c", kPosix, {"/a", "/a/b", "/a/b/c"}, "/a/b"},
      {"a//b/", kPosix, {"a", "a//b"}, "a//b"},
      {"/x", kPosix, {"/x"}, "/"},
      {"a\\b", kPosix, {"a\\b"}, "."},
      {"C:\\a\\b\\c", kWin, {"C:\\a", "C:\\a\\b", "C:\\a\\b\\c"}, "C:\\a\\b"},
      {"C:/a/b", kWin, {"C:/a", "C:/a/b"}, "C:/a"},
      {"C:\\a/b\\", kWin, {"C:\\a", "C:\\a/b"}, "C:\\a/b"},
      {"C:\\hub.json", kWin, {"C:\\hub.json"}, "C:\\"},
      {"\\\\host\\share\\d\\e",
       kWin,
       {"\\\\host\\share\\d", "\\\\host\\share\\d\\e"},
       "\\\\host\\share\\d"},
      {"\\\\?\\C:\\long\\x", kWin, {"\\\\?\\C:\\long", "\\\\?\\C:\\long\\x"}, "\\\\?\\C:\\long"},
      {"rel\\dir", kWin, {"rel", "rel\\dir"}, "rel"},
      {"C:\\Users\\J\xC3\xBCrgen\\\xE5\xB1\xB1",
       kWin,
       {"C:\\Users", "C:\\Users\\J\xC3\xBCrgen", "C:\\Users\\J\xC3\xBCrgen\\\xE5\xB1\xB1"},
       "C:\\Users\\J\xC3\xBCrgen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderChain(c.path, c.style), c.chain);
    EXPECT_EQ(Dir(c.path, c.style), c.dir);
  }
  EXPECT_EQ(Join("C:\\data", "hub.json", kWin), "C:\\data\\hub.json");
  EXPECT_EQ(Join("C:\\data\\", "hub.json", kWin), "C:\\data\\hub.json");
  EXPECT_EQ(Join("C:/data/", "hub.json", kWin), "C:/data/hub.json");
  EXPECT_EQ(Join("/data", "hub.json", kPosix), "/data/hub.json");
  EXPECT_EQ(Join("", "hub.json", kWin), "hub.json");
}

TEST(FsTest, LongPathForm) {
  struct Case {
    const char* full;
    const char* want;
  } cases[] = {
      {"C:\\Users\\a\\hub.json", "\\\\?\\C:\\Users\\a\\hub.json"},
      // The long form takes "/" as part of a name: it becomes a backslash.
      {"d:/data/Tarnix\\hub.json", "\\\\?\\d:\\data\\Tarnix\\hub.json"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\nas\\home\\Tarnix", "\\\\?\\UNC\\nas\\home\\Tarnix"},
      {"//nas/home/Tarnix", "\\\\?\\UNC\\nas\\home\\Tarnix"},
      {"C:\\J\xC3\xBCrgen\\\xE5\xB1\xB1", "\\\\?\\C:\\J\xC3\xBCrgen\\\xE5\xB1\xB1"},
      // Already long, a device, or not a full path: as they are.
      {"\\\\?\\C:\\a", "\\\\?\\C:\\a"},
      {"\\\\?\\UNC\\nas\\home", "\\\\?\\UNC\\nas\\home"},
      {"\\\\.\\NUL", "\\\\.\\NUL"},
      {"C:hub.json", "C:hub.json"},
      {"\\data\\hub.json", "\\data\\hub.json"},
      {"data\\hub.json", "data\\hub.json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LongPathForm(c.full), c.want) << c.full;
  }
}

TEST(FsTest, FilesKeepTheirBytesAndMovesReplace) {
  TempDir dir;
  // Line ends and the old end-of-file mark come back as they were written.
  const std::string bytes(
      "a\nb\r\nc\x1A"
      "d\0e\r",
      10);
  std::string path = dir.Sub("bytes");
  ASSERT_TRUE(WriteFile(path, bytes, 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), bytes);
  FILE* f = OpenStream(dir.Sub("stream"), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  EXPECT_EQ(FileText(dir.Sub("stream")), bytes);

  // A move replaces what is at the target, a second time too.
  ASSERT_TRUE(WriteFile(dir.Sub("old.bad"), "older", 0600).has_value());
  ASSERT_TRUE(Rename(path, dir.Sub("old.bad")).has_value());
  EXPECT_EQ(FileText(dir.Sub("old.bad")), bytes);
  EXPECT_FALSE(Exists(path));
  Status missing = Rename(path, dir.Sub("old.bad"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(Remove(dir.Sub("old.bad")).has_value());
  EXPECT_TRUE(IsNotFound(Remove(dir.Sub("old.bad")).error()));

  // Folders with missing parents; a file in the way is an error.
  ASSERT_TRUE(MakeDirs(dir.Sub("x/y/z"), 0700).has_value());
  EXPECT_TRUE(Exists(dir.Sub("x/y/z")));
  EXPECT_FALSE(IsFile(dir.Sub("x/y/z")));
  EXPECT_TRUE(IsFile(dir.Sub("stream")));
  EXPECT_FALSE(MakeDirs(dir.Sub("stream/sub"), 0700).has_value());
}

}  // namespace
}  // namespace tx::fs
