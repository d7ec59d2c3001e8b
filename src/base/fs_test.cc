/*
 * Checks the path rules of both styles as plain strings. It then tests the file helpers in a
 * temporary folder: bytes kept as written, replacing moves and not-found errors. It also covers
 * folder creation, listing, stat, and a recursive removal that never follows links.
 */
#include "base/fs.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/files/temp_dir.h"

namespace tx::fs {
namespace {

using testing::FileText;
using testing::TempDir;

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWin = PathStyle::kWindows;

// Each case gives a path, its style, the FolderChain it should yield and its Dir.
TEST(FsTest, PathRules) {
  struct Case {
    const char* path;
    PathStyle style;
    std::vector<std::string> chain;
    std::string dir;
  };
  // The cases cover doubled and trailing separators, and a backslash that POSIX treats as part of
  // a name. They also cover mixed separators on Windows, a file directly under a drive, a share, a
  // long-form prefix, a relative path, and non-ASCII UTF-8 bytes that pass through unchanged.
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
  // Join adds a backslash only when the folder does not already end in a separator, and an empty
  // folder gives the name alone.
  EXPECT_EQ(Join("C:\\data", "hub.json", kWin), "C:\\data\\hub.json");
  EXPECT_EQ(Join("C:\\data\\", "hub.json", kWin), "C:\\data\\hub.json");
  EXPECT_EQ(Join("C:/data/", "hub.json", kWin), "C:/data/hub.json");
  EXPECT_EQ(Join("/data", "hub.json", kPosix), "/data/hub.json");
  EXPECT_EQ(Join("", "hub.json", kWin), "hub.json");
}

// Covers the drive and share conversions and slashes turned to backslashes. It also covers inputs
// left alone: long-form, device, drive-relative, rooted without a drive, relative and empty.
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
  // WriteFile and ReadFile go through raw descriptors. The bytes, whose NUL is kept by the
  // explicit length of 10, must come back unchanged.
  ASSERT_TRUE(WriteFile(path, bytes, 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), bytes);
  // OpenStream turns "w" into "wb", so fwrite stores the bytes untranslated.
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
  // The source is gone after the first move, so a second move fails with a not-found error that
  // comes from ENOENT.
  Status missing = Rename(path, dir.Sub("old.bad"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(Remove(dir.Sub("old.bad")).has_value());
  // The second removal of the same file is a not-found error.
  EXPECT_TRUE(IsNotFound(Remove(dir.Sub("old.bad")).error()));

  // Folders with missing parents; a file in the way is an error.
  ASSERT_TRUE(MakeDirs(dir.Sub("x/y/z"), 0700).has_value());
  EXPECT_TRUE(Exists(dir.Sub("x/y/z")));
  EXPECT_FALSE(IsFile(dir.Sub("x/y/z")));
  EXPECT_TRUE(IsFile(dir.Sub("stream")));
  // "stream" is a file, so making a folder inside it fails and MakeDirs returns an error.
  EXPECT_FALSE(MakeDirs(dir.Sub("stream/sub"), 0700).has_value());
}

// A folder's names, a file's size and time, and a whole tree's removal,
// with links taken as themselves: what a link leads to is never listed,
// sized or removed through it.
TEST(FsTest, FoldersAreListedStatedAndRemovedWhole) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Sub("tree/sub"), 0700).has_value());
  ASSERT_TRUE(WriteFile(dir.Sub("tree/a"), "12345", 0600).has_value());
  ASSERT_TRUE(WriteFile(dir.Sub("tree/sub/b"), "", 0600).has_value());
  ASSERT_TRUE(MakeDirs(dir.Sub("outside"), 0700).has_value());
  ASSERT_TRUE(WriteFile(dir.Sub("outside/kept"), "kept", 0600).has_value());
  // The link inside the tree points at a folder outside it, to show that stat and removal never
  // follow it.
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("tree/link").c_str()), 0);

  Result<std::vector<std::string>> names = ListDir(dir.Sub("tree"));
  ASSERT_TRUE(names.has_value()) << names.error().message();
  std::sort(names->begin(), names->end());
  // The link is listed under its own name. Sorting is needed because ListDir gives no set order.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "link", "sub"}));
  Result<std::vector<std::string>> none = ListDir(dir.Sub("missing"));
  ASSERT_FALSE(none.has_value());
  // The ENOENT from opendir goes through SysError, so a missing folder is also not-found.
  EXPECT_TRUE(IsNotFound(none.error()));

  // A fixed time, 40 years of 365 days after the epoch in whole hours, is set so the value read
  // back can be compared for equality.
  const auto written = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 40));
  std::filesystem::last_write_time(dir.Sub("tree/a"),
                                   std::filesystem::file_time_type::clock::from_sys(written));
  struct Case {
    const char* name;
    FileInfo::Type type;
    uint64_t size;  // checked for files
  };
  // The link reports kLink because Stat uses lstat. Sizes are compared only for files.
  const Case cases[] = {
      {"tree/a", FileInfo::Type::kFile, 5},
      {"tree/sub/b", FileInfo::Type::kFile, 0},
      {"tree/sub", FileInfo::Type::kDir, 0},
      {"tree/link", FileInfo::Type::kLink, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileInfo> info = Stat(dir.Sub(c.name));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->type, c.type);
    if (c.type == FileInfo::Type::kFile) {
      EXPECT_EQ(info->size, c.size);
    }
  }
  EXPECT_EQ(Stat(dir.Sub("tree/a"))->written, written);
  Result<FileInfo> gone = Stat(dir.Sub("tree/missing"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsNotFound(gone.error()));

  // Removing the tree takes the link but leaves outside/kept, which was reachable through the
  // link.
  ASSERT_TRUE(RemoveAll(dir.Sub("tree")).has_value());
  EXPECT_FALSE(Exists(dir.Sub("tree")));
  EXPECT_EQ(FileText(dir.Sub("outside/kept")), "kept");
  // A second removal finds nothing there and still succeeds.
  EXPECT_TRUE(RemoveAll(dir.Sub("tree")).has_value()) << "nothing there is fine";
  // RemoveAll also takes a single file.
  ASSERT_TRUE(RemoveAll(dir.Sub("outside/kept")).has_value());
  EXPECT_FALSE(Exists(dir.Sub("outside/kept")));
}

}  // namespace
}  // namespace tx::fs
