# Files made from one source each, into ${KEZ_GENERATED_DIR}; the INTERFACE
# target kez_generated puts the folder on the include path (of the code and of
# the resource scripts):
#
#   kez_version.h  the project's version, from project(VERSION)
#   strings.rc     the module's string table as a resource script, from the
#                  list of texts src/os/string_table.inc (scripts/make_resources.py);
#                  a change of the list reruns this step

set(KEZ_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

configure_file(${PROJECT_SOURCE_DIR}/cmake/kez_version.h.in ${KEZ_GENERATED_DIR}/kez_version.h @ONLY)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KEZ_TEXT_LIST ${PROJECT_SOURCE_DIR}/src/os/string_table.inc)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KEZ_TEXT_LIST} ${PROJECT_SOURCE_DIR}/scripts/make_resources.py)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make_resources.py
          --strings-rc ${KEZ_GENERATED_DIR}/strings.rc
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot make strings.rc from ${KEZ_TEXT_LIST}")
endif()

add_library(kez_generated INTERFACE)
target_include_directories(kez_generated INTERFACE ${KEZ_GENERATED_DIR})
