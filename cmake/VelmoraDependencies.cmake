# The project's Debian-packaged dependencies.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(EXPAT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(PkgConfig REQUIRED)

# velmora_stable_pkg_flags(<prefix>): gives the imported target PkgConfig::<prefix> the same
# include folders and options on every configure. pkg_check_modules() turns an "-isystem DIR"
# of the package's flags into an include folder only on the configure that runs pkg-config,
# and leaves it among the options on later ones (read from its cache): the compile lines
# changed between the first and the second configure, and half of the objects were rebuilt.
function(velmora_stable_pkg_flags prefix)
  set(include_dirs ${${prefix}_INCLUDE_DIRS})
  set(options "")
  set(next_is_dir FALSE)
  foreach(flag IN LISTS ${prefix}_CFLAGS_OTHER)
    if(next_is_dir)
      list(APPEND include_dirs ${flag})
      set(next_is_dir FALSE)
    elseif(flag STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(flag MATCHES "^-isystem(.+)$")
      list(APPEND include_dirs ${CMAKE_MATCH_1})
    else()
      list(APPEND options ${flag})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES include_dirs)
  set_target_properties(PkgConfig::${prefix} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${include_dirs}" INTERFACE_COMPILE_OPTIONS "${options}")
endfunction()
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
velmora_stable_pkg_flags(ZMQ)
# Off-screen GL and PNG files, linked only by the render libraries and their users.
pkg_check_modules(OSMESA REQUIRED IMPORTED_TARGET osmesa)
velmora_stable_pkg_flags(OSMESA)
find_package(PNG REQUIRED)
