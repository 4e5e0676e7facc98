# Cross-building the core for 64-bit Windows with Debian's mingw-w64 (posix
# threads: std::thread and std::jthread need them). Used by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZV_MINGW}-windres)

# OpenSSL and LMDB built from Debian's sources (scripts/setup.d/windows-deps.sh).
if(NOT ZV_WIN_DEPS_DIR)
  set(ZV_WIN_DEPS_DIR "${CMAKE_CURRENT_LIST_DIR}/../.cache/win-deps")
endif()
get_filename_component(ZV_WIN_DEPS_DIR "${ZV_WIN_DEPS_DIR}" ABSOLUTE)
set(ZV_WIN_DEPS_DIR "${ZV_WIN_DEPS_DIR}" CACHE PATH "mingw builds of OpenSSL and LMDB")

set(CMAKE_FIND_ROOT_PATH /usr/${ZV_MINGW} ${ZV_WIN_DEPS_DIR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${ZV_WIN_DEPS_DIR}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine (scripts/wine-run), so ctest runs them as it
# runs the Linux ones.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
