# Drives the mingw-w64 cross builds from the native build tree.
#
# x86_64: libraries, kezsfx.exe, kez.exe and the Windows tests; the tests are
# included into this tree's CTest run and execute under wine64.
# i686: the same products, built only (wine64 runs 64-bit programs).

include(ExternalProject)

# The Wine prefix the Windows tests share; created by the first test.
if(DEFINED ENV{WINEPREFIX})
  set(KEZ_WINEPREFIX_DEFAULT $ENV{WINEPREFIX})
else()
  set(KEZ_WINEPREFIX_DEFAULT ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(KEZ_WINEPREFIX ${KEZ_WINEPREFIX_DEFAULT} CACHE PATH "Wine prefix of the Windows tests")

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
               -DKEZ_TEST_PREFIX=win64_ -DKEZ_BENCH=OFF
               -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
               -DKEZ_WINEPREFIX=${KEZ_WINEPREFIX}
               -DKEZ_SAMPLES_DIR=${KEZ_SAMPLES_DIR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  # The cross build's test lists name their programs by absolute path;
  # include them once they exist.
  set(include_tests "")
  foreach(dir tests fuzz)
    set(list ${KEZ_WIN64_DIR}/${dir}/CTestTestfile.cmake)
    string(APPEND include_tests "if(EXISTS \"${list}\")\n  include(\"${list}\")\nendif()\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/win64-tests.cmake "${include_tests}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY
    TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/win64-tests.cmake)
else()
  message(STATUS "mingw-w64 (x86_64) not found: Windows products are not built")
endif()

# The test command builds only the module for i686 (the rest is the same
# code as the x86_64 build, which is tested); the main job builds everything.
option(KEZ_WIN32_MODULE_ONLY "Build only kezsfx.exe for i686" OFF)
if(KEZ_WIN32_MODULE_ONLY)
  set(KEZ_WIN32_BUILD_COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/win32 --target kezsfx)
else()
  set(KEZ_WIN32_BUILD_COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/win32)
endif()

if(KEZ_WINDOWS AND KEZ_MINGW32_CXX)
  ExternalProject_Add(win32
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/win32
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DKEZ_TESTS=OFF -DKEZ_BENCH=OFF
               -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    BUILD_COMMAND ${KEZ_WIN32_BUILD_COMMAND}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
endif()

# A signed installer installs under Wine. Signing needs the Linux kez and
# osslsigncode beside the x86_64 module, so the test runs from this tree, on a
# display of its own in the prefix of the window tests.
find_program(KEZ_WINE64_LOADER NAMES wine64 HINTS /usr/lib/wine)
if(KEZ_TESTS AND TARGET win64 AND KEZ_WINE64_LOADER)
  add_test(NAME signed_installer
           COMMAND ${PROJECT_SOURCE_DIR}/tests/tool/signed_install_test.sh $<TARGET_FILE:kez>
                   ${KEZ_WIN64_DIR}/src/kezsfx.exe ${CMAKE_BINARY_DIR}/win32/src/kezsfx.exe
                   ${PROJECT_SOURCE_DIR}/src/ui/win32/resources/kezsfx.ico ${KEZ_WINE64_LOADER})
  set_tests_properties(signed_installer PROPERTIES TIMEOUT 300
    ENVIRONMENT "WINEPREFIX=${KEZ_WINEPREFIX}-windows;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe="
    FIXTURES_REQUIRED wine_windows RESOURCE_LOCK wine_windows)
endif()
