// The C library's sys/stat.h with the POSIX calls it lacks on Windows.
// Permission bits do not exist there: files in the user's folders are
// private through the folders' access lists, so fchmod succeeds without
// doing anything, and mkdir ignores the mode.
#pragma once
#include <direct.h>
#include <io.h>
#include_next <sys/stat.h>

inline int fchmod(int, int) { return 0; }
inline int mkdir(const char* path, int) { return _mkdir(path); }
inline int fsync(int fd) { return _commit(fd); }
