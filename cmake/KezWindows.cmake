# Drives the mingw-w64 cross builds from the native build tree.
#
# x86_64: libraries, kezsfx.exe, kez.exe and the Windows tests; the tests are
# included into this tree's CTest run and execute under wine64.
# i686: the same products, built only (wine64 runs 64-bit programs).

include(ExternalProject)

option(KEZ_WINDOWS "Cross-build the Windows products with mingw-w64" ON)
find_program(KEZ_MINGW64_CXX x86_64-w64-mingw32-g++-posix)
find_program(KEZ_MINGW32_CXX i686-w64-mingw32-g++-posix)

if(KEZ_WINDOWS AND KEZ_MINGW64_CXX)
  set(KEZ_WIN64_DIR ${CMAKE_BINARY_DIR}/win64)
  ExternalProject_Add(win64
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${KEZ_WIN64_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-x86_64.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DKEZ_TEST_PREFIX=win64_
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY
    TEST_INCLUDE_FILES ${KEZ_WIN64_DIR}/CTestTestfile.cmake)
else()
  message(STATUS "mingw-w64 (x86_64) not found: Windows products are not built")
endif()

if(KEZ_WINDOWS AND KEZ_MINGW32_CXX)
  ExternalProject_Add(win32
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/win32
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DKEZ_TESTS=OFF
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endif()
