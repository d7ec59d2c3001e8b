// The C library's time.h with the POSIX thread-safe conversions it keeps
// behind _POSIX_THREAD_SAFE_FUNCTIONS, and timegm.
#pragma once
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif
#include_next <time.h>

inline time_t timegm(struct tm* t) { return _mkgmtime(t); }
