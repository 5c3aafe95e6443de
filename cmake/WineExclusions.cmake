# vorel_wine_exclude(Suite.Test "reason") keeps one GoogleTest case of the Windows build from
# running under wine, where it cannot pass for a reason of wine's and not the program's; the reason
# stays in the folder's CMakeLists. Each test binary of the Windows build runs as one test, its
# cases in one wine process (cmake/VorelLibrary.cmake), and leaves the folder's excluded cases out
# through its --gtest_filter.
function(vorel_wine_exclude test reason)
  if(NOT WIN32 OR NOT VOREL_TESTS)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY VOREL_WINE_EXCLUDED "${test}")
endfunction()
