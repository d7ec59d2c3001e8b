// File helpers with error values: whole-file reads, safe replacement of a
// file (write a companion, flush it to disk, rename it over the original),
// replacing moves, folder creation with a mode, and the path rules of the
// system the program runs on.
//
// Every path is UTF-8. Every file call of the program goes through here: on
// Windows the paths become UTF-16 for the system's wide-character calls
// (fs_win.cc), and every file is opened in binary mode, so bytes are read
// and written as they are.
//
// Thread safety: functions touch only the paths they are given; callers
// serialise writes to one path.
#ifndef TX_BASE_FS_H_
#define TX_BASE_FS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace tx::fs {

// How paths are written: POSIX splits at "/" only; Windows splits at "\"
// and "/" and joins with "\".
enum class PathStyle { kPosix, kWindows };
#ifdef _WIN32
inline constexpr PathStyle kHostStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kHostStyle = PathStyle::kPosix;
#endif

// Reads the whole file. A missing file gives an error for which
// IsNotFound() is true.
Result<std::string> ReadFile(const std::string& path);
bool IsNotFound(const Error& e);

// Writes `data` to `tmp_path` (created or truncated, then given `mode` even
// when it already existed), flushes it to disk, renames it over `path` and
// syncs the folder. Returns the first failing step's error.
Status ReplaceFile(const std::string& path, const std::string& tmp_path, std::string_view data,
                   mode_t mode);

// Writes a new file with `mode` (truncating one that exists) and flushes it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Moves `from` to `to`, replacing a file that is there (on Windows too,
// whose C library refuses an existing target).
Status Rename(const std::string& from, const std::string& to);

// Removes the file. A missing file gives an error for which IsNotFound() is
// true.
Status Remove(const std::string& path);

// Whether something is at the path / a file / a folder.
bool Exists(const std::string& path);
bool IsFile(const std::string& path);
bool IsDir(const std::string& path);

// What is at a path: the path itself, a link not followed.
struct FileInfo {
  enum class Type { kFile, kDir, kLink, kOther };
  Type type = Type::kOther;
  uint64_t size = 0;                              // in bytes
  std::chrono::system_clock::time_point written;  // the last write
};
// Nothing there gives an error for which IsNotFound() is true.
Result<FileInfo> Stat(const std::string& path);

// The names in the folder, "." and ".." left out, in no set order.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// Removes the path and, for a folder, everything in it; a link is removed
// itself, never followed. Nothing there is fine.
Status RemoveAll(const std::string& path);

// Opens the file as POSIX open() does with `flags`, in binary mode and not
// inherited by child processes. The descriptor, or -1 with errno set.
int Open(const std::string& path, int flags, mode_t mode = 0);

// Opens the file as fopen() does with `mode` ("r", "w", "a"...), in binary
// mode; null with errno set on failure.
FILE* OpenStream(const std::string& path, std::string_view mode);

// The path in the standard library's form, its UTF-8 read as UTF-8 on
// Windows too (a plain std::string would be read in the ANSI code page).
std::filesystem::path StdPath(const std::string& path);
// The UTF-8 text of a standard library path.
std::string PathText(const std::filesystem::path& path);

// Creates the folder and missing parents with `mode`. An existing folder
// is fine.
Status MakeDirs(const std::string& path, mode_t mode);

// The folder part and the joined form of paths, by this system's rules.
std::string Dir(const std::string& path);
std::string Join(std::string_view dir, std::string_view name);

// The same by the rules of `style`.
std::string Dir(std::string_view path, PathStyle style);
std::string Join(std::string_view dir, std::string_view name, PathStyle style);

// The folders that make up `path`, outermost first, each as a prefix of
// the path: "C:\a\b" gives "C:\a" and "C:\a\b" (a drive or a share
// "\\host\share" is never one of them); "/a/b" gives "/a" and "/a/b".
std::vector<std::string> FolderChain(std::string_view path, PathStyle style);

// The long form of a full Windows path ("C:\a\b", "\\host\share\a"), which
// Windows takes past its old 260-character limit without a setting:
// "\\?\C:\a\b", "\\?\UNC\host\share\a", every "/" made "\" (the long form
// takes names as they are). A path already in the long form, a device path
// ("\\.\...") and one that is not full come back as they are.
std::string LongPathForm(std::string_view full_path);

}  // namespace tx::fs

#endif  // TX_BASE_FS_H_
