# Helpers that keep each component's CMakeLists short.

# alert_monitor_add_tests(<dir> LIBS <libs...>): one test executable per
# <dir>/*_test.cpp, registered with ctest as one test. Tests that talk to the
# real broker or server carry the labels their file name says
# (rabbitmq_*_test.cpp → rabbitmq, ws_*_test.cpp → websocket).
#
# One ctest test per executable, not one per test case: the cases of a broker
# executable share exchanges and must run one after another, and
# gtest_discover_tests splits list-valued PROPERTIES (labels, environment)
# into separate arguments, which silently dropped RESOURCE_LOCK, TIMEOUT and
# ENVIRONMENT.
function(alert_monitor_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ALERT_MONITOR_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  foreach(source ${test_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    alert_monitor_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      ALERT_MONITOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ALERT_MONITOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(labels unit)
    # Broker tests share one broker, and some of them close every connection
    # on it: they never run beside each other.
    set(extra_properties)
    if(name MATCHES "^rabbitmq_")
      set(labels integration rabbitmq)
      set(extra_properties RESOURCE_LOCK rabbitmq)
    elseif(name MATCHES "^ws_")
      set(labels integration websocket)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS "${labels}" TIMEOUT 600 ${extra_properties}
      ENVIRONMENT "TZ=Europe/Berlin;NO_COLOR=")
  endforeach()
endfunction()
