# Compiler flags shared by every target.

add_compile_options(-Wall -Wextra -ffunction-sections -fdata-sections)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-stringop-truncation -Wno-format-truncation)
endif()

# Sanitizer and fuzz builds. One option list, so that the vptr check stays
# off (the core has no run-time type information) whichever of the two is on;
# in fuzz builds every library gets coverage instrumentation and the targets
# link the fuzzer itself (fuzz/CMakeLists.txt).
if(KEZ_SANITIZE OR KEZ_FUZZ)
  set(KEZ_SANITIZERS address,undefined)
  if(KEZ_FUZZ)
    set(KEZ_SANITIZERS fuzzer-no-link,address,undefined)
  endif()
  add_compile_options(-fsanitize=${KEZ_SANITIZERS} -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  if(KEZ_SANITIZE)
    add_compile_options(-O1)
  endif()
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

# The Windows products are bound by size (the module must stay small, and its
# decoders are the same code as the tool's): -O2 instead of -O3 there.
if(WIN32)
  string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
endif()
