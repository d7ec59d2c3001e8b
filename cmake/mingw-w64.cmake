# Cross-compiles for 64-bit Windows with MinGW-w64 (posix threads), linking
# the C and C++ runtimes and every library statically. The libraries come
# from the prefixes that scripts/windows builds: pass them as
# TX_WINDOWS_PREFIXES (a CMake list); only they are searched for libraries,
# headers and packages, never the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tx_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tx_mingw}-windres)

set(TX_WINDOWS_PREFIXES "" CACHE STRING "The cross-built libraries' install folders")
set(CMAKE_FIND_ROOT_PATH /usr/${tx_mingw} ${TX_WINDOWS_PREFIXES})
set(CMAKE_PREFIX_PATH ${TX_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)
set(CURL_USE_STATIC_LIBS ON)

# pkg-config reads the prefixes' .pc files only.
set(tx_pc "")
foreach(p ${TX_WINDOWS_PREFIXES})
  list(APPEND tx_pc ${p}/lib/pkgconfig ${p}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" tx_pc "${tx_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${tx_pc}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
