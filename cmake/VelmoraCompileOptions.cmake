# Warnings and sanitizers shared by every target of the project.
add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
target_include_directories(velmora_options INTERFACE ${PROJECT_SOURCE_DIR})
# Every program of ours is threaded; the same flag everywhere also lets every source share
# one precompiled header (some packages' flags bring -pthread to a few sources only).
target_compile_options(velmora_options INTERFACE -pthread)
target_link_options(velmora_options INTERFACE -pthread)
if(VELMORA_WERROR)
  target_compile_options(velmora_options INTERFACE -Werror)
endif()

# The fuzz build is a sanitizer build whose code is also instrumented for libFuzzer's
# coverage, so that the tests, the benchmarks and the fuzz targets share one build (the fuzz
# targets alone link libFuzzer's main). Every source gets the same instrumentation, as they
# share one precompiled header.
if(VELMORA_FUZZ)
  set(VELMORA_SANITIZE ON)
  target_compile_options(velmora_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(VELMORA_SANITIZE)
  set(_velmora_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(velmora_options INTERFACE ${_velmora_san})
  target_link_options(velmora_options INTERFACE ${_velmora_san})
endif()

# The thread-checking build: data races and lock-order faults between the threads of the
# librarian engine, the warehouse client and the petition threads.
if(VELMORA_TSAN)
  set(_velmora_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(velmora_options INTERFACE ${_velmora_tsan})
  target_link_options(velmora_options INTERFACE ${_velmora_tsan})
endif()

# Sanitizer reports need only files and lines: line tables instead of full debug information
# make the objects a third of the size, and their compiles and links much cheaper. A debugger
# session wants the full information: configure with -DVELMORA_FULL_DEBUG_INFO=ON.
option(VELMORA_FULL_DEBUG_INFO "Full debug information in sanitizer builds (default: line tables only)" OFF)
if((VELMORA_SANITIZE OR VELMORA_TSAN) AND NOT VELMORA_FULL_DEBUG_INFO)
  target_compile_options(velmora_options INTERFACE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# lld links the hundred test programs of a sanitizer build several times faster than the
# default linker; used where the compiler can drive it.
find_program(VELMORA_LLD ld.lld)
if(VELMORA_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VELMORA_LINKS_WITH_LLD)
  if(VELMORA_LINKS_WITH_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
