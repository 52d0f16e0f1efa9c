set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KEZ_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KEZ_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KEZ_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KEZ_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KEZ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(KEZ_WINE "")
# 32-bit builds are only built here; wine64 runs the 64-bit tests.
# The Windows products are bound by size (the module must stay small, and its
# decoders are the same code as the tool's): -O2 instead of -O3.
set(CMAKE_C_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O2 -DNDEBUG")
