# velmora_library(<name> FOLDERS <folder>... [USES <library>...])
#
# Declares one of the project's libraries: the source folders it owns (relative to the
# source root) and the project libraries it uses. The declaration is the single source of
# truth for the library graph: the helper links the used libraries and adds a build step
# that fails when a source or header in the library's folders includes a header of a
# project library it does not use, directly or through another used library. A library
# can only use libraries declared before it, so the graph has no cycles.
#
# A folder owned by a library declared earlier is left to that library even when it lies
# inside a folder of a later one (core/ holds the aggregate library and the subsystem
# folders). Sources are added with target_sources() after the call; configuring fails when
# a library compiles a file outside its own folders.

set(VELMORA_INCLUDE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VelmoraCheckIncludes.cmake)

# A build that is compiled only to be checked (the test command's GCC build, which runs
# nothing) compiles each library in batches of sources, one compiler run a batch: the
# libraries' headers are then read once a batch instead of once a source. Names in
# anonymous namespaces must therefore differ between the sources of one library.
option(VELMORA_UNITY "Compile each library's sources in batches (unity build)" OFF)
set(VELMORA_UNITY_BATCH_SIZE 16 CACHE STRING "Sources in one batch of a unity build")

function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;USES" ${ARGN})
  if(NOT ARG_FOLDERS)
    message(FATAL_ERROR "velmora_library(${name}): FOLDERS is required")
  endif()

  # Every folder the library may include from: its own and those of its used libraries,
  # transitively (the used libraries are linked PUBLIC, so their headers reach it).
  set(allowed_folders ${ARG_FOLDERS})
  set(allowed_libraries "")
  foreach(used IN LISTS ARG_USES)
    get_property(used_known GLOBAL PROPERTY VELMORA_LIBRARY_${used}_FOLDERS SET)
    if(NOT used_known)
      message(FATAL_ERROR "velmora_library(${name}): uses ${used}, which is not declared before it")
    endif()
    get_property(used_folders GLOBAL PROPERTY VELMORA_LIBRARY_${used}_ALLOWED_FOLDERS)
    get_property(used_libraries GLOBAL PROPERTY VELMORA_LIBRARY_${used}_ALLOWED_LIBRARIES)
    list(APPEND allowed_folders ${used_folders})
    list(APPEND allowed_libraries ${used} ${used_libraries})
  endforeach()
  list(REMOVE_DUPLICATES allowed_folders)
  list(REMOVE_DUPLICATES allowed_libraries)

  # The files to check: everything below the library's folders except folders owned by
  # libraries declared earlier.
  get_property(owned_before GLOBAL PROPERTY VELMORA_LIBRARY_FOLDERS)
  set(checked_files "")
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB_RECURSE folder_files CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    foreach(file IN LISTS folder_files)
      set(owned_elsewhere FALSE)
      foreach(other IN LISTS owned_before)
        string(FIND "${file}" "${other}/" at)
        if(at EQUAL 0)
          set(owned_elsewhere TRUE)
        endif()
      endforeach()
      if(NOT owned_elsewhere)
        list(APPEND checked_files ${file})
      endif()
    endforeach()
  endforeach()

  set_property(GLOBAL PROPERTY VELMORA_LIBRARY_${name}_FOLDERS ${ARG_FOLDERS})
  set_property(GLOBAL PROPERTY VELMORA_LIBRARY_${name}_ALLOWED_FOLDERS ${allowed_folders})
  set_property(GLOBAL PROPERTY VELMORA_LIBRARY_${name}_ALLOWED_LIBRARIES ${allowed_libraries})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARY_FOLDERS ${ARG_FOLDERS})
  set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARIES ${name})

  # The check's input, written at configure time; the step re-runs when a checked file or
  # the declaration changes.
  set(check_dir ${PROJECT_BINARY_DIR}/include_check)
  set(check_config ${check_dir}/${name}.cmake)
  string(JOIN " " allowed_text ${allowed_libraries})
  file(CONFIGURE OUTPUT ${check_config} CONTENT [[
set(LIBRARY "@name@")
set(SOURCE_ROOT "@PROJECT_SOURCE_DIR@")
set(FILES "@checked_files@")
set(ALLOWED_FOLDERS "@allowed_folders@")
set(ALLOWED_LIBRARIES "@allowed_text@")
]] @ONLY)
  set(stamp ${check_dir}/${name}.stamp)
  list(TRANSFORM checked_files PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE checked_paths)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${check_config} -DSTAMP=${stamp} -P ${VELMORA_INCLUDE_CHECK_SCRIPT}
    DEPENDS ${checked_paths} ${check_config} ${VELMORA_INCLUDE_CHECK_SCRIPT}
    COMMENT "Checking the includes of ${name}"
    VERBATIM)

  add_library(${name} STATIC ${stamp})
  if(VELMORA_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELMORA_UNITY_BATCH_SIZE})
  endif()
  target_link_libraries(${name} PUBLIC velmora_options ${ARG_USES})
  set_property(GLOBAL PROPERTY VELMORA_LIBRARY_${name}_STAMP ${stamp})
  # Once every source is added: each must lie in the library's own folders.
  # (EVAL: a deferred call's arguments would otherwise be read only when it runs.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _velmora_check_sources [[${name}]])")
endfunction()

function(_velmora_check_sources name)
  get_target_property(sources ${name} SOURCES)
  get_target_property(source_dir ${name} SOURCE_DIR)
  get_property(folders GLOBAL PROPERTY VELMORA_LIBRARY_${name}_FOLDERS)
  get_property(stamp GLOBAL PROPERTY VELMORA_LIBRARY_${name}_STAMP)
  get_property(all_libraries GLOBAL PROPERTY VELMORA_LIBRARIES)
  foreach(source IN LISTS sources)
    if(source STREQUAL stamp)
      continue()
    endif()
    get_filename_component(full ${source} ABSOLUTE BASE_DIR ${source_dir})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${full})
    # The owner is the library with the longest folder that holds the file.
    set(owner "")
    set(owner_length 0)
    foreach(library IN LISTS all_libraries)
      get_property(library_folders GLOBAL PROPERTY VELMORA_LIBRARY_${library}_FOLDERS)
      foreach(folder IN LISTS library_folders)
        string(FIND "${relative}" "${folder}/" at)
        string(LENGTH "${folder}" folder_length)
        if(at EQUAL 0 AND folder_length GREATER owner_length)
          set(owner ${library})
          set(owner_length ${folder_length})
        endif()
      endforeach()
    endforeach()
    if(NOT owner STREQUAL name)
      message(FATAL_ERROR "${name} compiles ${relative}, which lies outside its folders (${folders}); "
        "add it to the library that owns its folder, or move it.")
    endif()
  endforeach()
endfunction()

# Writes the folder of each declared library next to the checks, so that a refused include
# names the library that owns the header. Called once after every library is declared.
function(velmora_write_library_owners)
  get_property(libraries GLOBAL PROPERTY VELMORA_LIBRARIES)
  set(content "")
  foreach(library IN LISTS libraries)
    get_property(folders GLOBAL PROPERTY VELMORA_LIBRARY_${library}_FOLDERS)
    foreach(folder IN LISTS folders)
      string(APPEND content "list(APPEND OWNER_FOLDERS \"${folder}\")\nlist(APPEND OWNER_LIBRARIES \"${library}\")\n")
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/include_check/owners.cmake CONTENT "${content}")
endfunction()
