# Cross-compiles the launcher for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(STUDORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${STUDORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STUDORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${STUDORA_MINGW_PREFIX}-windres)

# The C libraries cross-built from Debian's sources by scripts/windows/deps.sh.
if(NOT STUDORA_WIN_DEPS)
  set(STUDORA_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/win-deps/prefix)
endif()
get_filename_component(STUDORA_WIN_DEPS ${STUDORA_WIN_DEPS} ABSOLUTE)
# Compiler checks read this file again in their own projects: hand them the same prefix,
# or they would point pkg-config somewhere else for the rest of the configure run.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STUDORA_WIN_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${STUDORA_MINGW_PREFIX} ${STUDORA_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${STUDORA_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# The prefix's headers (the header-only Boost and nlohmann among them) are what
# /usr/include is to a native build: seen by every target.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${STUDORA_WIN_DEPS}/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${STUDORA_WIN_DEPS}/include)

# One self-contained executable: no mingw runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

