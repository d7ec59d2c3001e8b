// The C library's unistd.h with fsync (sys/stat.h here) and gethostname
// (winposix.h).
#pragma once
#include <sys/stat.h>
#include_next <unistd.h>

#include "winposix.h"
