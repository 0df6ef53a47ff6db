# Windows (MinGW-w64 cross build, see cmake/mingw-w64.cmake): GoogleTest from the Debian sources,
# FLTK from its release tarball, Winsock for the network layer.
# Windows 10 API level; windows.h without its rarely used parts and without min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

set(KIVO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for Windows")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KIVO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest_main)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# Third-party sources of the cross build sit in shared/third_party beside the clone (or beside the
# folder of worktrees), or, for a clone of a local working copy made elsewhere, beside that working copy.
set(KIVO_THIRD_PARTY_PLACES ${CMAKE_SOURCE_DIR}/../shared/third_party ${CMAKE_SOURCE_DIR}/../../shared/third_party)
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} config --get remote.origin.url
  OUTPUT_VARIABLE _origin OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_origin AND IS_DIRECTORY "${_origin}")
  list(APPEND KIVO_THIRD_PARTY_PLACES ${_origin}/../shared/third_party)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/FltkMinGW.cmake)

# cpp-httplib 0.11.4 for the web face, its single header (Debian ships it compiled for Linux only),
# with the same CRLF-injection fix as Debian's package. Its hash is checked: a different header
# fails the configuration rather than building another library's code into the page.
find_path(KIVO_HTTPLIB_DIR httplib.h
  PATHS ${KIVO_THIRD_PARTY_PLACES}
  PATH_SUFFIXES cpp-httplib-0.11.4
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
  DOC "Folder of cpp-httplib 0.11.4's httplib.h for the Windows build")
set(KIVO_HTTPLIB_SHA256 2bcaaeb62b3fee7beed69aa51e14f811f4d0bac3a0c1d6f0f095b02655d80a4e)
if(NOT EXISTS "${KIVO_HTTPLIB_DIR}/httplib.h")
  message(FATAL_ERROR "cpp-httplib 0.11.4 not found: ${KIVO_HTTPLIB_DIR} (set KIVO_HTTPLIB_DIR)")
endif()
file(SHA256 "${KIVO_HTTPLIB_DIR}/httplib.h" _httplib_sha256)
if(NOT _httplib_sha256 STREQUAL KIVO_HTTPLIB_SHA256)
  message(FATAL_ERROR "${KIVO_HTTPLIB_DIR}/httplib.h has sha256 ${_httplib_sha256}, "
                      "not ${KIVO_HTTPLIB_SHA256} (cpp-httplib 0.11.4 with the CRLF-injection fix)")
endif()
# nlohmann-json is a header of its own: Debian's, outside the MinGW root. Copied into the build folder,
# since /usr/include itself on the include path would put the Linux C headers before MinGW's.
find_path(_nlohmann_dir nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(_nlohmann_dir)
  file(COPY ${_nlohmann_dir}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  set(NLOHMANN_JSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/third_party/include CACHE PATH "nlohmann-json for the Windows build" FORCE)
endif()
