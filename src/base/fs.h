// File helpers with error values: whole-file reads, safe replacement of a
// file (write a companion, flush it to disk, rename it over the original)
// and folder creation with a mode.
//
// Thread safety: functions touch only the paths they are given; callers
// serialise writes to one path.
#ifndef TX_BASE_FS_H_
#define TX_BASE_FS_H_

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace tx::fs {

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

// Creates the folder and missing parents with `mode`. An existing folder
// is fine.
Status MakeDirs(const std::string& path, mode_t mode);

// The folder part and the joined form of paths.
std::string Dir(const std::string& path);
std::string Join(std::string_view dir, std::string_view name);

}  // namespace tx::fs

#endif  // TX_BASE_FS_H_
