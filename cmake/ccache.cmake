# Compiles through ccache when it is installed. A launcher given by the user
# (the CMAKE_CXX_COMPILER_LAUNCHER variable or environment variable) is kept;
# when that launcher is ccache it gets the settings that let it cache
# compilations that use the precompiled headers (cmake/pch.cmake).
# Include after project().

if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(TX_CCACHE ccache)
  if(TX_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${TX_CCACHE})
  endif()
endif()

list(GET CMAKE_CXX_COMPILER_LAUNCHER 0 tx_launcher)
get_filename_component(tx_launcher_name "${tx_launcher}" NAME)
if(tx_launcher_name STREQUAL "ccache")
  # A precompiled header hides the macros and time macros of the headers it
  # holds; ccache caches such compilations only when told that is fine.
  # The source folder as base, and the build folder left out of the hash,
  # let build trees and other checkouts of the project share hits (debug
  # information then names the folder that first compiled a file).
  set(tx_ccache_env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_NOHASHDIR=true)
  if(NOT DEFINED ENV{CCACHE_BASEDIR})
    list(APPEND tx_ccache_env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR})
  endif()
  find_program(TX_ENV env REQUIRED)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TX_ENV} ${tx_ccache_env} ${CMAKE_CXX_COMPILER_LAUNCHER})
  message(STATUS "Compiling through ${tx_launcher}")
endif()
