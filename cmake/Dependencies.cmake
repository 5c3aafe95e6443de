# Every outside library comes from Debian's packages; scripts/setup installs them. The Windows cross
# build takes only the header-only ones, and GoogleTest's sources (see WindowsDependencies.cmake).

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED CONFIG)
  find_package(fmt REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(CURL REQUIRED)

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
