# Compiler settings shared by every target: warnings, sanitizers, the fuzzing build, ccache.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Designated initializers that leave fields at their defaults are how settings are written here.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(VOREL_WERROR)
  add_compile_options(-Werror)
endif()

if(VOREL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VOREL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio orders handler hand-offs with standalone fences, which TSan cannot follow and GCC warns
  # about; its scheduler's own locks already give TSan the ordering it checks, so the fenced blocks
  # go and the remaining fences (in headers we do not own) are not errors.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT VOREL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "VOREL_SANITIZER must be empty, 'address' or 'thread'")
endif()

if(VOREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VOREL_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(VOREL_TESTS OFF)
  set(VOREL_BENCH OFF)
endif()
