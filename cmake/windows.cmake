# Settings for every Windows build (MinGW cross build or a native build).
# Windows 10 API level (Asio needs it stated); no min/max macros; lean <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# The executable's version resource.
enable_language(RC)
# OpenSSL's libcrypto is linked statically (with the system libraries it needs).
set(OPENSSL_USE_STATIC_LIBS TRUE)
if(MINGW)
  # Every library is linked statically: find_library (and pkg-config's -l flags through it) take
  # lib<name>.a, never a DLL's import library.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
