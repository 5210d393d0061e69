# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain (posix thread model, so
# std::thread and std::mutex work), tests run through wine:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DPORTRAYER_WINDOWS_DEPS=<prefix printed by scripts/windows-deps.sh>
# Packages: g++-mingw-w64-x86-64-posix, wine64 (scripts/build-windows.sh does all of this).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_ASM_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The static Windows libraries built by scripts/windows-deps.sh, in a prefix of their own: searched
# like the MinGW root, through their CMake package files and pkg-config files. pkg-config never sees
# the build machine's own (Linux) .pc files.
if(PORTRAYER_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${PORTRAYER_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${PORTRAYER_WINDOWS_DEPS})
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${PORTRAYER_WINDOWS_DEPS}/lib/pkgconfig:/usr/${_mingw}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The test executables carry the compiler's runtime (libstdc++, libgcc, winpthread) so that wine
# needs no DLL search path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest (and add_test commands) run the executables through wine, by way of a wrapper that starts
# a program again when wine itself failed to start it.
find_program(PORTRAYER_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(PORTRAYER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine_run.sh ${PORTRAYER_WINE})
endif()
