# The Linux program: GTK 3 and a StatusNotifierItem through libayatana-appindicator.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TRAY_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1)

vorel_library(vorel_tray_gtk
  SOURCES ${PROJECT_SOURCE_DIR}/src/tray/linux/gtk_tray_linux.cc
  DEPS vorel_tray PkgConfig::TRAY_GTK)
foreach(icon protected-dark protected-light unprotected-dark unprotected-light)
  string(REPLACE "-" "_" symbol "shield_${icon}_svg")
  vorel_embed(vorel_tray_gtk ${symbol} ${PROJECT_SOURCE_DIR}/assets/icons/shield-${icon}.svg)
endforeach()

add_executable(vorel-tray main_linux.cc)
target_link_libraries(vorel-tray PRIVATE vorel_tray_gtk)
