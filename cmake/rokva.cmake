# rk_add_tests(<target> SOURCES ... LIBS ... LABELS ...)
# One GoogleTest executable; every case is registered with ctest on its own, so
# each runs in a fresh process (much of the library's state is process-wide).
# Labels: the subsystem, plus "threads" for cases that must also pass under
# ThreadSanitizer, "slow" for long ones and "realpeer" for cases that start a
# real program (prosody, a proxy, a STUN server) on loopback.
function(rk_add_tests target)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "RK_SOURCE_DIR=${PROJECT_SOURCE_DIR};RK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# rk_add_benchmark(<target> SOURCES ... LIBS ...): Google Benchmark programs
# under bench/; built with the project, never run by ctest.
function(rk_add_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
