# Cross-building for Windows on x86-64 with Debian's mingw-w64 compilers (posix threads, for
# std::thread and coroutines in GCC 12). The libraries come from LUMBRO_MINGW_PREFIX, the folder
# that scripts/build-windows-deps fills; test programs run under Wine.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DLUMBRO_MINGW_PREFIX="$(scripts/build-windows-deps)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMBRO_MINGW_PREFIX)
if(NOT LUMBRO_MINGW_PREFIX AND DEFINED ENV{LUMBRO_MINGW_PREFIX})
  set(LUMBRO_MINGW_PREFIX "$ENV{LUMBRO_MINGW_PREFIX}")
endif()

# Headers, libraries and packages only from the compilers' own tree and the prefix: nothing of
# the build machine's /usr may leak into the Windows program.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LUMBRO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(LUMBRO_MINGW_PREFIX)
  set(CMAKE_PREFIX_PATH ${LUMBRO_MINGW_PREFIX})
  # pkg-config reads the prefix's files alone, with the private libraries a static link needs.
  set(ENV{PKG_CONFIG_LIBDIR} ${LUMBRO_MINGW_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(PKG_CONFIG_ARGN --static)
endif()

# One self-contained program: the C and C++ runtimes and winpthreads linked in, so nothing but
# the system's own DLLs is needed beside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(OPENSSL_USE_STATIC_LIBS ON)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
