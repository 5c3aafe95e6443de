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
# GCC 12 takes the operator delete of Asio's coroutine frames, once it inlines the frame allocator,
# for a mismatch with the operator new that allocator used: both are Asio's and match. Which
# coroutines it flags shifts with inlining (and with how sources are batched), so the check is
# off for GCC; ASan still catches a real mismatch at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete)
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

# Unity builds: each target's sources compile in batches, so the heavy Asio, Beast and coroutine
# templates are parsed and instantiated once per batch instead of once per file (a third less CPU
# for the release tree). Names private to a file must therefore differ across the files of one
# target. Turn it off (-DVOREL_UNITY_BUILD=OFF) to rebuild single files quickly while editing.
option(VOREL_UNITY_BUILD "compile each target's sources in batches" ON)
if(VOREL_UNITY_BUILD AND NOT VOREL_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # In a batch every file but the first reads to GCC as an included header, so it warns about
  # file-local types inside coroutine frames: a check meant for real headers.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
