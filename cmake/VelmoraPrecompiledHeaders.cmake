# Precompiled headers: the standard library, JSON and ZeroMQ (and GoogleTest for the tests)
# are read once per build instead of once per source file, which was most of the compile
# time of a test build. Two small targets make the two headers with the flags every project
# target shares (velmora_options); the project's targets reuse one of them (see
# velmora_use_precompiled_headers below). With ccache, set CCACHE_SLOPPINESS as
# scripts/test.sh does, or ccache compiles such sources without caching them.
option(VELMORA_PCH "Precompile the heavy headers that most sources include" ON)

set(_velmora_pch_headers
  <algorithm> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <system_error> <thread> <unordered_map> <unordered_set> <utility> <vector>
  <nlohmann/json.hpp> <zmq.hpp>)

# clang writes the time of its making into a precompiled header, which ccache cannot hash.
function(velmora_pch_for_ccache target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

if(VELMORA_PCH)
  set(_velmora_pch_source ${PROJECT_BINARY_DIR}/velmora_pch.cpp)
  file(CONFIGURE OUTPUT ${_velmora_pch_source} CONTENT "// Only the precompiled header is made from this target.\n")
  add_library(velmora_pch STATIC ${_velmora_pch_source})
  target_link_libraries(velmora_pch PRIVATE velmora_options)
  target_precompile_headers(velmora_pch PRIVATE ${_velmora_pch_headers})
  velmora_pch_for_ccache(velmora_pch)
  if(VELMORA_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_library(velmora_test_pch STATIC ${_velmora_pch_source})
    target_link_libraries(velmora_test_pch PRIVATE velmora_options GTest::gtest)
    target_precompile_headers(velmora_test_pch PRIVATE ${_velmora_pch_headers} <gtest/gtest.h>)
    velmora_pch_for_ccache(velmora_test_pch)
  endif()
endif()

# velmora_use_precompiled_headers(): called once after every target is declared. Each C++
# library and program of the project that compiles with velmora_options' flags reuses one of
# the shared precompiled headers (the one with GoogleTest for those under tests/ that link
# GoogleTest; the others lack its flags, and GCC warns that it cannot use that header for
# them), so that new targets get them without a line of their own. Left out, as their flags
# differ: targets without velmora_options, position-dependent ones, those with a visibility
# preset (the plug-in), modules and targets with C sources; and targets with the property
# VELMORA_NO_PCH.
function(velmora_use_precompiled_headers)
  if(NOT VELMORA_PCH)
    return()
  endif()
  _velmora_pch_folder(${PROJECT_SOURCE_DIR})
endfunction()

function(_velmora_pch_folder folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    _velmora_pch_target(${target} ${folder})
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    _velmora_pch_folder(${subfolder})
  endforeach()
endfunction()

function(_velmora_pch_target target folder)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" OR target MATCHES "^velmora(_test)?_pch$")
    return()
  endif()
  get_target_property(opted_out ${target} VELMORA_NO_PCH)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
  if(opted_out OR (NOT pic AND NOT pic STREQUAL "pic-NOTFOUND") OR visibility)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.c$")
      return()
    endif()
  endforeach()
  _velmora_links(${target} uses_options velmora_options)
  if(NOT uses_options)
    return()
  endif()
  # Libraries compile with -fPIC and programs with -fPIE, which one precompiled header cannot
  # serve both: programs compile with -fPIC too (still linked as position-independent).
  if(type STREQUAL "EXECUTABLE")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  string(FIND "${folder}/" "${PROJECT_SOURCE_DIR}/tests/" in_tests)
  set(uses_gtest FALSE)
  if(in_tests EQUAL 0 AND TARGET velmora_test_pch)
    _velmora_links(${target} uses_gtest GTest::gtest GTest::gtest_main)
  endif()
  if(uses_gtest)
    target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM velmora_pch)
  endif()
endfunction()

# _velmora_links(<target> <result> <library>...): sets <result> to TRUE when <target> links
# one of the libraries, itself or through the project's libraries it links (and so gets
# their flags).
function(_velmora_links target result)
  set(wanted ${ARGN})
  set(seen "")
  set(queue ${target})
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current IN_LIST wanted)
      set(found TRUE)
      break()
    endif()
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(current_type ${current} TYPE)
    set(linked "")
    if(NOT current_type STREQUAL "INTERFACE_LIBRARY" AND current STREQUAL target)
      get_target_property(linked ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface_linked ${current} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS linked interface_linked)
      if(item MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET "${item}")
        continue()
      endif()
      list(APPEND queue ${item})
    endforeach()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()
