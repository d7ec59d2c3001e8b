# Precompiled headers for the heavy third-party headers. Each list is
# compiled once per build tree, in a small host target, and every target
# reuses it: the libraries and programs take TX_PCH_HEADERS, the test
# binaries (tx_test) take TX_PCH_TEST_HEADERS.
#
# To precompile another header for every target, add it to TX_PCH_HEADERS.
# Only headers whose meaning does not depend on a target's own definitions
# belong here: a target defined differently would silently fall back to
# parsing the header (-Winvalid-pch says so).

set(TX_PCH_HEADERS
  <nlohmann/json.hpp>
  <fmt/format.h>
  # The standard headers most files include that nlohmann-json does not
  # bring already; parsing them cost about a second per file.
  <atomic>
  <condition_variable>
  <expected>
  <filesystem>
  <mutex>
  <optional>
  <stop_token>
  <thread>
)
set(TX_PCH_TEST_HEADERS
  ${TX_PCH_HEADERS}
  <gmock/gmock.h>
  <gtest/gtest.h>
)

option(TX_PCH "Use precompiled headers" ON)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tx_pch_host.cc CONTENT "// Empty: the host of the precompiled headers.\n")

if(TX_PCH)
  add_library(tx_pch_lib OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tx_pch_host.cc)
  target_link_libraries(tx_pch_lib PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(tx_pch_lib PRIVATE ${TX_PCH_HEADERS})
  add_library(tx_pch_test OBJECT EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tx_pch_host.cc)
  target_link_libraries(tx_pch_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock)
  target_precompile_headers(tx_pch_test PRIVATE ${TX_PCH_TEST_HEADERS})
endif()

# tx_use_test_pch(TARGET): the target reuses the tests' precompiled headers.
function(tx_use_test_pch target)
  if(NOT TX_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM tx_pch_test)
endfunction()

# tx_use_pch_everywhere(): every C++ library and program defined so far
# that has no precompiled header yet reuses TX_PCH_HEADERS'. Call it once,
# after the last add_subdirectory.
function(tx_use_pch_everywhere)
  if(NOT TX_PCH)
    return()
  endif()
  tx_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    # The header hosts themselves, and the fuzz tree's coverage hooks,
    # which every target links (a header of theirs would make a cycle).
    if(t MATCHES "^(tx_pch_|tx_fuzz_coverage$)")
      continue()
    endif()
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    if(reused OR own)
      continue()
    endif()
    # The header was compiled with fmt's and nlohmann-json's definitions;
    # a target built without them could not use it (-Winvalid-pch).
    target_link_libraries(${t} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${t} REUSE_FROM tx_pch_lib)
  endforeach()
endfunction()

# tx_targets_below(DIR OUT): the build-system targets of DIR and its
# subdirectories.
function(tx_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tx_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
