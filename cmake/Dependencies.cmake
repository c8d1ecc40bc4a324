# Every dependency comes from a Debian 12 package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(rabbitmq-c CONFIG REQUIRED)
# Character widths and categories for laying text out in terminal cells.
find_package(PkgConfig REQUIRED)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)

if(ALERT_MONITOR_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(ALERT_MONITOR_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# Boost.Asio with C++20 coroutines; Boost.URL and Boost.JSON are not linked
# (Boost.URL is compiled header-only in exactly one source file).
add_library(alert_monitor_asio INTERFACE)
target_link_libraries(alert_monitor_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(alert_monitor_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_URL_NO_LIB)
# GCC 12 gives two known false positives on the coroutine frames that Asio
# allocates with its own frame allocator: a "mismatched new/delete" whose
# pairing is correct, and "may be used uninitialized" on moved-from variants
# that are always set before use. They drown a first build in reports about
# code that is not broken, so they are silenced exactly where Asio coroutines
# are compiled; every other warning stays on (an error in the developer presets).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(alert_monitor_asio INTERFACE
    -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
