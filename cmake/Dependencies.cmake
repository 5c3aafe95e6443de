# Every outside library comes from Debian's packages; scripts/setup installs them. libcurl and
# nghttp2 are built static from Debian's sources of those packages (scripts/build-deps). The
# Windows cross build takes only the header-only ones, and GoogleTest's sources (see
# WindowsDependencies.cmake).

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(OpenSSL REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  # libcurl: the static one scripts/build-deps makes (HTTPS and nothing else), which scripts/build
  # hands over as VOREL_LINUX_DEPS; without it, the system's shared libcurl.
  set(VOREL_LINUX_DEPS "" CACHE PATH "the prefix scripts/build-deps installed libcurl and nghttp2 into")
  if(VOREL_LINUX_DEPS)
    if(NOT EXISTS "${VOREL_LINUX_DEPS}/lib/libcurl.a" OR NOT EXISTS "${VOREL_LINUX_DEPS}/lib/libnghttp2.a")
      message(FATAL_ERROR "VOREL_LINUX_DEPS ('${VOREL_LINUX_DEPS}') holds no libcurl and nghttp2: "
                          "build through scripts/build, which runs scripts/build-deps linux")
    endif()
    # Its headers are those of the installed libcurl4-openssl-dev, the very version it was built
    # from, so compile lines (and the compiler cache) are the same with either library.
    add_library(CURL::libcurl STATIC IMPORTED)
    set_target_properties(CURL::libcurl PROPERTIES
      IMPORTED_LOCATION ${VOREL_LINUX_DEPS}/lib/libcurl.a
      INTERFACE_LINK_LIBRARIES "${VOREL_LINUX_DEPS}/lib/libnghttp2.a;OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
    # fmt's compiled part built in as well (cmake/fmt_library.cc), under the target name and with
    # the definition find_package gives, so compile lines stay the same here too.
    add_library(vorel_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cc)
    target_compile_definitions(vorel_fmt PUBLIC FMT_SHARED)
    target_compile_options(vorel_fmt PRIVATE -w)  # outside code: not held to our warnings
    add_library(fmt::fmt ALIAS vorel_fmt)
  else()
    find_package(fmt REQUIRED)
    find_package(CURL REQUIRED)
  endif()

  if(VOREL_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LDNS IMPORTED_TARGET ldns)
  endif()
  if(VOREL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()

# Asio under GCC 12 in C++20 mode uses std::exchange without including <utility>; base/asio.h
# includes it first, and every user of Asio goes through that header.
add_library(vorel_boost INTERFACE)
target_link_libraries(vorel_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vorel_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_REGEX)
if(WIN32)
  target_link_libraries(vorel_boost INTERFACE ws2_32 mswsock)
endif()
