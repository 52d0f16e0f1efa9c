# Compiler flags shared by every target.

add_compile_options(-Wall -Wextra -ffunction-sections -fdata-sections)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-stringop-truncation -Wno-format-truncation)
endif()

if(KEZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# Fuzz builds: every library gets coverage instrumentation, the targets link
# the fuzzer itself (fuzz/CMakeLists.txt).
if(KEZ_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

# The core is built without exceptions and run-time type information; only the
# test framework keeps them.
# The core runs on one thread, so function-local statics need no locks.
set(KEZ_CORE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables)
if(CMAKE_CROSSCOMPILING OR WIN32)
  set(KEZ_CORE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endif()

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  # Statically linked, sections garbage-collected.
  add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--gc-sections)
elseif(NOT APPLE)
  add_link_options(-Wl,--gc-sections)
endif()

# Sources whose name ends in _x86.cpp use instruction-set extensions; they are
# only entered through a run-time CPU check.
function(kez_mark_cpu_sources)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_x86\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS
        "-msse4.1;-mssse3;-maes;-mpclmul;-msha")
    endif()
  endforeach()
endfunction()
