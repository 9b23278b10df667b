# Warnings and sanitizers shared by every target of the project.
add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
target_include_directories(velmora_options INTERFACE ${PROJECT_SOURCE_DIR})
if(VELMORA_WERROR)
  target_compile_options(velmora_options INTERFACE -Werror)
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

# The fuzz build instruments every library for coverage and checks it with the sanitizers;
# only the fuzz targets themselves link libFuzzer's main.
if(VELMORA_FUZZ)
  set(_velmora_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(velmora_options INTERFACE ${_velmora_fuzz})
  target_link_options(velmora_options INTERFACE -fsanitize=address,undefined)
endif()
