// The C library's fcntl.h with the POSIX open flags Windows lacks: a
// descriptor opened with O_CLOEXEC is not inherited by child processes, and
// O_DIRECTORY has no meaning for open() here (folders are not opened).
#pragma once
#include_next <fcntl.h>
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif
