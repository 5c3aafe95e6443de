# Outside libraries for the Windows cross build. Nothing is searched for on the host: the
# header-only libraries are Debian's own headers, reached through a folder of links that holds them
# alone (putting /usr/include itself on the path would let the host's C library headers shadow
# mingw-w64's), and GoogleTest is compiled for Windows from Debian's sources. The targets carry the
# names that the Linux build gets from find_package, so the folders' CMakeLists serve both builds.

set(VOREL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VOREL_HOST_HEADERS})
foreach(dir fmt boost nlohmann)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing; scripts/setup installs it")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${VOREL_HOST_HEADERS}/${dir} SYMBOLIC)
endforeach()

find_package(Threads REQUIRED)

# Imported, so their folder is searched with -isystem and their headers are not held to our warnings.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VOREL_HOST_HEADERS}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VOREL_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VOREL_HOST_HEADERS})

if(VOREL_TESTS)
  # mingw-w64 links its C runtime one way only, so gtest_force_shared_crt (an MSVC setting) is moot.
  set(INSTALL_GTEST OFF)
  # SYSTEM: our tests see GoogleTest's headers with -isystem, as they do with Debian's package. It
  # names its targets GTest::gtest, GTest::gmock… as the package does.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  include(GoogleTest)
  # Listing a binary's tests means starting wine; doing it when ctest runs keeps the build free of
  # wine and lets a fresh prefix be made by the test run that wants it.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# libcurl with Schannel and nghttp2, static, built from Debian's sources by scripts/build-deps
# into a cache outside the clone; scripts/build hands its folder over as VOREL_WIN_DEPS.
set(VOREL_WIN_DEPS "" CACHE PATH "the prefix scripts/build-deps win installed libcurl and nghttp2 into")
if(NOT EXISTS "${VOREL_WIN_DEPS}/lib/libcurl.a" OR NOT EXISTS "${VOREL_WIN_DEPS}/lib/libnghttp2.a")
  message(FATAL_ERROR "VOREL_WIN_DEPS ('${VOREL_WIN_DEPS}') holds no libcurl and nghttp2 for Windows: "
                      "build through scripts/build win, which runs scripts/build-deps win")
endif()
add_library(CURL::libcurl STATIC IMPORTED)
# CURL_STATICLIB: without it curl.h declares its functions as imported from a DLL. Schannel needs
# crypt32 (the certificate store) and the security support provider; bcrypt gives curl its random.
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${VOREL_WIN_DEPS}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${VOREL_WIN_DEPS}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${VOREL_WIN_DEPS}/lib/libnghttp2.a;ws2_32;crypt32;secur32;bcrypt;advapi32;winmm")
