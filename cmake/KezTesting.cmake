# Settings shared by the tests of tests/ and fuzz/: the environment of every
# test (KEZ_TEST_ENVIRONMENT), in the Windows build with the Wine prefix the
# tests share (created by the test fixture "wine", tests/CMakeLists.txt).
enable_testing()

# The archives written by other software that the tests read; a test that
# needs them fails when they are missing and KEZ_REQUIRE_SAMPLES=1 (the test
# command), and is skipped otherwise.
set(KEZ_SAMPLES_DIR ${PROJECT_SOURCE_DIR}/../shared/samples CACHE PATH "Sample archives written by other software")

set(KEZ_TEST_ENVIRONMENT "KEZ_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  if(NOT KEZ_WINEPREFIX)
    set(KEZ_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  list(APPEND KEZ_TEST_ENVIRONMENT "WINEPREFIX=${KEZ_WINEPREFIX}" "WINEDEBUG=-all"
       "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=")
endif()
