# The Windows program: the icon on Shell_NotifyIconW, the Win32 pairing window, and the program
# with its resources (icon 1, manifest, version). Built with mingw-w64; the tests run under wine,
# those that make windows on a private X server (Xvfb).
set(VOREL_TRAY_WIN_DIR ${PROJECT_SOURCE_DIR}/src/tray/win)

vorel_library(vorel_tray_win
  SOURCES
    ${VOREL_TRAY_WIN_DIR}/desktop_win.cc
    ${VOREL_TRAY_WIN_DIR}/tray_icon_win.cc
    ${VOREL_TRAY_WIN_DIR}/pair_window_win.cc
    ${VOREL_TRAY_WIN_DIR}/tray_win.cc
  DEPS vorel_tray vorel_tray_download vorel_platform user32 gdi32 shell32 advapi32)
foreach(icon protected-dark protected-light unprotected-dark unprotected-light)
  string(REPLACE "-" "_" symbol "tray_${icon}")
  vorel_embed(vorel_tray_win ${symbol} ${PROJECT_SOURCE_DIR}/assets/icons/shield-${icon}.ico)
endforeach()

# The resources: the version in the form the version block wants (four numbers).
set(VOREL_TRAY_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(VOREL_TRAY_FILE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(VOREL_TRAY_APP_ICON ${PROJECT_SOURCE_DIR}/assets/icons/vorel-app.ico)
set(VOREL_TRAY_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/vorel-tray.manifest)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/vorel-tray.manifest ${VOREL_TRAY_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/vorel-tray.rc.in ${CMAKE_CURRENT_BINARY_DIR}/vorel-tray.rc @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/vorel-tray.rc PROPERTIES
  OBJECT_DEPENDS "${VOREL_TRAY_APP_ICON};${VOREL_TRAY_MANIFEST}")

enable_language(RC)
add_executable(vorel-tray WIN32 main_win.cc ${CMAKE_CURRENT_BINARY_DIR}/vorel-tray.rc)
target_link_libraries(vorel-tray PRIVATE vorel_tray_win)
# wmain, and the GUI subsystem (WIN32 above): no console window opens with the icon.
target_link_options(vorel-tray PRIVATE -municode)

if(NOT VOREL_TESTS)
  return()
endif()

vorel_test(tray_win_test
  SOURCES ${VOREL_TRAY_WIN_DIR}/tray_win_test.cc
  DEPS vorel_tray_win)
target_compile_definitions(tray_win_test PRIVATE
  VOREL_ICON_DIR="${PROJECT_SOURCE_DIR}/assets/icons")

# The pairing window and the icon's window need a display: one Xvfb and a wine prefix of their own
# per run (wine-xvfb-run), with the screenshots left in the build folder.
add_executable(tray_win_gui_test ${VOREL_TRAY_WIN_DIR}/tray_win_gui_test.cc)
target_link_libraries(tray_win_gui_test PRIVATE vorel_tray_win GTest::gmock GTest::gtest_main)
add_test(NAME tray_win_gui_test
  COMMAND ${VOREL_TRAY_WIN_DIR}/wine-xvfb-run $<TARGET_FILE:tray_win_gui_test>)
set_tests_properties(tray_win_gui_test PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "VOREL_SCREENSHOTS=Z:${CMAKE_BINARY_DIR}/screenshots/tray")

# "--has-host" answers 0 at once and prints nothing: no log, no mutex, no icon.
add_test(NAME vorel_tray_has_host COMMAND vorel-tray --has-host)
set_tests_properties(vorel_tray_has_host PROPERTIES FAIL_REGULAR_EXPRESSION "." TIMEOUT 60)

# The program is one file: everything but system DLLs linked in.
add_test(NAME vorel_tray_imports_only_system_dlls
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:vorel-tray>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.cmake)
