// The Windows side of fs.cc's system calls: UTF-16 paths for the C
// library's wide-character calls and the Win32 W calls, in the long form
// (LongPathForm) once they reach the old 260-character limit, every file in
// binary mode, and MoveFileExW for moves, which replaces an existing target
// (the C library's rename refuses one) and returns once the move is on disk.
//
// Thread safety: may be called from any thread.
#include <windows.h>
// windows.h's name for ReplaceFileW would rename fs::ReplaceFile.
#undef ReplaceFile

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/utf8.h"

namespace tx::fs::sys {

namespace {

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// The length from which a full path goes to the system in its long form:
// CreateDirectoryW's limit (MAX_PATH less room for an 8.3 file name), the
// lowest of the calls here.
constexpr DWORD kLongPathFrom = MAX_PATH - 12;

// The UTF-16 path for the system's calls: as given while its full form is
// shorter than kLongPathFrom, else that full form as a long path, which
// every Windows takes whatever its long-path setting.
std::wstring SysPath(const std::string& path) {
  std::wstring wide = Utf16(path);
  // The size needed, its terminator included (0 when it cannot be told).
  DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (need == 0 || need - 1 < kLongPathFrom) return wide;
  std::wstring full(need, L'\0');
  DWORD n = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return wide;
  full.resize(n);
  return Utf16(LongPathForm(Utf8(full)));
}

// A file time (100 ns steps since 1601) on the system clock.
std::chrono::system_clock::time_point WallOf(const FILETIME& t) {
  constexpr int64_t kTo1970 = 116444736000000000;  // steps from 1601 to 1970
  const uint64_t steps = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  const std::chrono::duration<int64_t, std::ratio<1, 10'000'000>> since(
      static_cast<int64_t>(steps) - kTo1970);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace

int Open(const std::string& path, int flags, mode_t) {
  // No permission bits on Windows: the user's folders keep files private.
  return _wopen(SysPath(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

FILE* OpenStream(const std::string& path, const std::string& mode) {
  return _wfopen(SysPath(path).c_str(), Utf16(mode).c_str());
}

int Mkdir(const std::string& path, mode_t) { return _wmkdir(SysPath(path).c_str()); }

int Kind(const std::string& path) {
  DWORD attributes = GetFileAttributesW(SysPath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int Rename(const std::string& from, const std::string& to) {
  if (MoveFileExW(SysPath(from).c_str(), SysPath(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  return ErrnoOf(GetLastError());
}

int Unlink(const std::string& path) {
  const std::wstring sys_path = SysPath(path);
  if (DeleteFileW(sys_path.c_str())) return 0;
  DWORD code = GetLastError();
  // A folder's link (a junction or a folder symlink) goes as a folder
  // does; the folder it leads to is left alone.
  const DWORD attributes = GetFileAttributesW(sys_path.c_str());
  constexpr DWORD kFolderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kFolderLink) == kFolderLink) {
    if (RemoveDirectoryW(sys_path.c_str())) return 0;
    code = GetLastError();
  }
  errno = ErrnoOf(code);
  return -1;
}

int Rmdir(const std::string& path) {
  if (RemoveDirectoryW(SysPath(path).c_str())) return 0;
  errno = ErrnoOf(GetLastError());
  return -1;
}

int Stat(const std::string& path, FileInfo* out) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(SysPath(path).c_str(), GetFileExInfoStandard, &data)) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  // The attributes are the path's own: a link is not followed. A file's
  // reparse point (a file link, a cloud placeholder) still reads as a
  // file; a folder's is a link.
  const DWORD a = data.dwFileAttributes;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    out->type = FileInfo::Type::kFile;
  } else {
    out->type = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? FileInfo::Type::kLink : FileInfo::Type::kDir;
  }
  out->size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  out->written = WallOf(data.ftLastWriteTime);
  return 0;
}

int List(const std::string& dir, std::vector<std::string>* names) {
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(SysPath(Join(dir, "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return 0;  // a drive's empty root
    errno = ErrnoOf(code);
    return -1;
  }
  do {
    const std::string name = Utf8(found.cFileName);
    if (name != "." && name != "..") names->push_back(name);
  } while (FindNextFileW(h, &found));
  const DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) {
    errno = ErrnoOf(code);
    return -1;
  }
  return 0;
}

}  // namespace tx::fs::sys
