# Runs the library include check (cmake/VelmoraCheckIncludes.cmake) over a small tree of
# its own: an include down the graph passes, one from a library not used fails and names
# the file, the header and its owner. Input: CHECK_SCRIPT, WORK_DIR.
cmake_minimum_required(VERSION 3.22)

set(root ${WORK_DIR}/include_check_fixture)
file(REMOVE_RECURSE ${root})
file(WRITE ${root}/src/core/model/layer.cpp "#include \"core/model/layer.h\"\n#include \"common/text/bw_string.h\"\n")
file(WRITE ${root}/src/core/model/layer.h "#pragma once\n#include <string>\n")
file(WRITE ${root}/build/owners.cmake
  "list(APPEND OWNER_FOLDERS common core/model core/pocket)\n"
  "list(APPEND OWNER_LIBRARIES velmora_common velmora_content velmora_pocket)\n")

function(run_check expect_success)
  file(WRITE ${root}/build/velmora_content.cmake
    "set(LIBRARY velmora_content)\n"
    "set(SOURCE_ROOT \"${root}/src\")\n"
    "set(FILES \"core/model/layer.cpp;core/model/layer.h\")\n"
    "set(ALLOWED_FOLDERS \"core/model;common\")\n"
    "set(ALLOWED_LIBRARIES \"velmora_common\")\n")
  file(REMOVE ${root}/build/velmora_content.stamp)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCONFIG=${root}/build/velmora_content.cmake
    -DSTAMP=${root}/build/velmora_content.stamp -P ${CHECK_SCRIPT}
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_VARIABLE output)
  set(check_output "${output}" PARENT_SCOPE)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "An include down the graph was refused:\n${output}")
  endif()
  if(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "An include from a library not used passed the check")
  endif()
  if(expect_success AND NOT EXISTS ${root}/build/velmora_content.stamp)
    message(FATAL_ERROR "A passing check left no stamp")
  endif()
endfunction()

run_check(TRUE)

# The header includes a header of the pocket library, which content does not use.
file(APPEND ${root}/src/core/model/layer.h "#include \"core/pocket/pocket_oper.h\"\n")
run_check(FALSE)
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${check_output}")
if(NOT flat MATCHES "core/model/layer.h: includes \"core/pocket/pocket_oper.h\" of velmora_pocket, which velmora_content does not use")
  message(FATAL_ERROR "The refusal does not name the file, the header and its owner:\n${check_output}")
endif()
if(EXISTS ${root}/build/velmora_content.stamp)
  message(FATAL_ERROR "A failed check left a stamp")
endif()
file(REMOVE_RECURSE ${root})
