# The Windows build's dependencies (see cmake/mingw-w64-x86_64.cmake): OpenSSL
# and LMDB from the cache folder, the header-only libraries from the headers
# the setup step links there, GoogleTest from Debian's sources.
set(OPENSSL_ROOT_DIR ${ZV_WIN_DEPS_DIR})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto on Windows needs the socket and certificate-store libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)

set(_hdr ${ZV_WIN_DEPS_DIR}/headers)
if(NOT EXISTS ${_hdr}/asio.hpp)
  message(FATAL_ERROR "${_hdr} is incomplete: run scripts/setup.d/windows-deps.sh")
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_hdr})
# spdlog and fmt header-only: Debian builds them as shared libraries for Linux only.
add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_hdr}
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
# asio and everything else header-only comes through the same folder.
include_directories(SYSTEM ${_hdr})

if(ZV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # (GoogleTest 1.12 names its targets GTest::gtest, GTest::gtest_main, GTest::gmock itself.)
endif()
