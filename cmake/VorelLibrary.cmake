# vorel_library(name SOURCES ... DEPS ...) makes the static library of one folder.
# vorel_test(name SOURCES ... DEPS ... [WINE_LOCK lock]) makes a GoogleTest binary registered with CTest; the
# target `unit_tests` builds them all and nothing else (the sanitizer flavours need no programs).

function(vorel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(vorel_test name)
  if(NOT VOREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WINE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The tests' own sources at -O1 where the programs get -O2: they are more than half of what an
  # optimised flavour compiles, and -O1 compiles them in a third less time (agent_test's largest
  # batch: 22.9 s at -O2, 15.7 s at -O1); the libraries under test keep the programs' flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1>)
  if(WIN32)
    # Under wine each process costs about half a second to start (two, with wine-run's no-op), so a
    # test per case spent most of the Windows step starting wine: each binary is one test there,
    # all its cases in one process. It is added once the folder is read, when every
    # vorel_wine_exclude() of the folder is known (EVAL, since a deferred call's arguments are
    # otherwise read when it runs, after this function's variables are gone).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _vorel_add_wine_test [[${name}]] [[${ARG_WINE_LOCK}]])")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
  if(NOT TARGET unit_tests)
    add_custom_target(unit_tests)
  endif()
  add_dependencies(unit_tests ${name})
endfunction()

# WINE_LOCK names what the binary's cases take that only one wine program may use at a time (the
# prefix's service manager: it refuses a second start while one is pending); ctest runs the holders
# of one lock one after another and the rest beside them, the longest first.
function(_vorel_add_wine_test name lock)
  get_property(excluded DIRECTORY PROPERTY VOREL_WINE_EXCLUDED)
  set(filter)
  if(excluded)
    list(JOIN excluded ":" filter)
    set(filter "--gtest_filter=-${filter}")
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
  if(lock)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${lock} COST 1000)
  endif()
endfunction()

# vorel_embed(target SYMBOL file) compiles `file` into `target` as the byte array
# vorel::embedded::SYMBOL (with SYMBOL_size); it is regenerated when the file changes.
function(vorel_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
