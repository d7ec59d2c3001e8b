// The Windows side of fs.cc's replacing rename: MoveFileExW, which replaces
// an existing target (the C library's rename refuses one) and returns once
// the move is on disk.
//
// Thread safety: may be called from any thread.
#include <windows.h>

#include <cerrno>
#include <string>

#include "base/utf8.h"

namespace tx::fs {

int RenameOver(const std::string& from, const std::string& to) {
  if (MoveFileExW(Utf16(from).c_str(), Utf16(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

}  // namespace tx::fs
