# Settings for every Windows build (MinGW cross build or a native build).
# Windows 10 API level (Asio needs it stated); no min/max macros; lean <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# The executable's version resource.
enable_language(RC)
