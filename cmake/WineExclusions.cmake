# vorel_wine_exclude(Suite.Test "reason") keeps one GoogleTest case of the Windows build from
# running under wine, where it cannot pass for a reason of wine's and not the program's; ctest
# lists it as "Not Run (Disabled)" and the reason stays in the folder's CMakeLists.
#
# The cases are found when ctest starts (gtest_discover_tests in PRE_TEST mode), so the names are
# not known here: each folder gets a script of its own that ctest reads after the discovery
# scripts, and that disables the named cases.
function(vorel_wine_exclude test reason)
  if(NOT WIN32 OR NOT VOREL_TESTS)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/wine_exclusions.cmake)
  get_property(started DIRECTORY PROPERTY VOREL_WINE_EXCLUSIONS_STARTED)
  if(NOT started)
    # Written afresh at each configure; appended to after the folder's tests were added.
    file(WRITE ${script} "# Cases that cannot pass under wine (see this folder's CMakeLists).\n")
    set_property(DIRECTORY PROPERTY VOREL_WINE_EXCLUSIONS_STARTED TRUE)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  file(APPEND ${script} "set_tests_properties(\"${test}\" PROPERTIES DISABLED TRUE) # ${reason}\n")
endfunction()
