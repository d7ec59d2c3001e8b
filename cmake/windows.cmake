# Settings of the Windows tree (the `windows` preset, cmake/mingw-w64.cmake):
# the POSIX socket calls' stand-ins (src/winposix), the header-only
# libraries taken from the Linux packages, and the cross-built libraries'
# static forms. Included by the top-level CMakeLists.txt for Windows only.

# Boost (Asio and Beast) and nlohmann-json are header-only: only their own
# folders of the host's include folder are shown to the cross compiler,
# through links in the build tree, never the host's C library headers.
set(tx_header_only ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${tx_header_only})
foreach(dir boost nlohmann)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${tx_header_only}/${dir} SYMBOLIC)
endforeach()
include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/src/winposix)
include_directories(AFTER SYSTEM ${tx_header_only})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)

# Windows 10 and later; no min and max macros; the static libraries'
# declarations.
# Winsock's poll records hold SOCKET handles, which the toolkit's int
# descriptors fill.
add_compile_options(-Wno-narrowing)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN
                        LIBXML_STATIC CURL_STATICLIB)
# The system libraries the static ones need.
link_libraries(ws2_32 mswsock iphlpapi crypt32 bcrypt advapi32 user32 shell32 ole32 uuid)

# The tests, fakes and benchmark run on Linux: the Windows tree defines them
# (the project's files name them) but never builds them, so the test
# libraries are empty names here.
foreach(t GTest::gtest GTest::gmock GTest::gtest_main PkgConfig::HTTPLIB benchmark::benchmark)
  add_library(${t} INTERFACE IMPORTED)
endforeach()
