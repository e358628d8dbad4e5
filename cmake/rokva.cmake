# Test helpers, one of each kind:
#   testsupport/ (library rk_testsupport, linked by every test; no project
#   library, so the tests of librkcore.so link it too):
#     peerprocess.h      PeerProcess, the only way to start another program
#                        (real peers, scripts, second clients): its process
#                        group dies with the test, SIGKILL included;
#                        PythonPeer, StartProxyPeer, FreeLoopbackPort
#     localservice.h     LocalService, scripts/local-service.sh for one test,
#                        run under RK_SERVICE_TMPDIR (scripts/test.sh cleans it)
#     forkedpeer.h       ForkedPeer, a second in-process client in a forked
#                        child that dies with the test
#     latch.h            Latch and PollUntil: bounded waits across threads
#     loopbacklistener.h LoopbackListener, a TCP listener on 127.0.0.1:0
#     realpeer.h         SourceDir, BinaryDir, run folders, and
#                        RK_REQUIRE_PROGRAM / RK_REQUIRE_PEER: a missing real
#                        peer fails the test when CI is set, skips it otherwise
#     expectedassert.h   ExpectedAssert: a failed ASSERT fails the running
#                        test unless the test says it expects it
#   talk/base/*_testutil (rk_base_testutil): log capture (LogCapture), the
#   credential helper (Secret), socket recorders and the loopback server over
#   the socket server, the task pump, RunUntil (serve the test's thread until
#   a condition, bounded), temporary folders.
#   Subsystems keep fixtures of their own types in their *_testutil files.
#
# rk_add_tests(<target> SOURCES ... LIBS ... LABELS ...)
# One GoogleTest executable; every case is registered with ctest on its own, so
# each runs in a fresh process (much of the library's state is process-wide).
# Labels: the subsystem, plus "threads" for cases that must also pass under
# ThreadSanitizer, "slow" for long ones and "realpeer" for cases that start a
# real program (prosody, a proxy, a STUN server) on loopback.
function(rk_add_tests target)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # A case allowed minutes (the rig's bulk transfers) starts first, so on a
  # machine with few cores it runs beside the short ones instead of after them.
  set(cost 0)
  if(T_TIMEOUT AND T_TIMEOUT GREATER 120)
    set(cost ${T_TIMEOUT})
  endif()
  # The bound catches a hung case only: a case of seconds, under a sanitizer
  # beside other suites on a loaded machine, was seen past two minutes.
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${target} ${T_SOURCES})
  # Under a sanitizer the libraries keep their optimisation so the suite runs
  # at a fair speed; a test file runs little code of its own but costs the most
  # to optimise and instrument (GoogleTest's macros), so it builds without.
  if(RK_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # Every test may use the test-support library (testsupport/), which also
  # gives the program its main: a failed ASSERT fails the running test.
  target_link_libraries(${target} PRIVATE ${T_LIBS} rk_testsupport GTest::gmock GTest::gtest Threads::Threads)
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    TEST_LIST ${target}_TESTS
    DISCOVERY_TIMEOUT 120)
  # gtest_discover_tests splits list-valued PROPERTIES, so labels and the
  # environment are set from an include file run after discovery.
  set(props "${CMAKE_CURRENT_BINARY_DIR}/${target}_props.cmake")
  file(WRITE ${props}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES\n"
    "    LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT} COST ${cost}\n"
    "    ENVIRONMENT \"RK_SOURCE_DIR=${PROJECT_SOURCE_DIR};RK_BINARY_DIR=${PROJECT_BINARY_DIR}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# rk_add_benchmark(<target> SOURCES ... LIBS ...): Google Benchmark programs
# under bench/; built with the project, never run by ctest.
function(rk_add_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# rk_add_subsystem(<library> LABEL <label> [DIRS dirs...] [FILES files...]
#                  [EXCLUDE names...] [DEPS libs...] [TEST_LIBS libs...])
# One static library per subsystem, called from the CMakeLists.txt of the
# subsystem's main folder. DIRS (relative to the project root) are globbed for
# *.cc; FILES adds files of folders that two subsystems share; EXCLUDE drops
# files (by file name) that a globbed folder holds for another subsystem.
# Beside the code:
#   <name>_unittest.cc  a test program of its own, <label>_<name>, linked with
#                       the library; a line "// ctest-labels: threads realpeer"
#                       near the top adds labels to every case in the file,
#                       and "// ctest-timeout: 300" raises each case's limit;
#   *_testutil.cc       fixtures shared by the subsystem's tests;
#   <name>_testpeer.cc  a program of its own, <name>_testpeer in the folder's
#                       build folder, linked like the tests: a peer that tests
#                       start in another process (or network namespace);
#   *_fuzzer.cc         libFuzzer targets (see fuzz/), never in the library.
function(rk_add_subsystem lib)
  cmake_parse_arguments(S "" "LABEL" "DIRS;FILES;DEPS;EXCLUDE;TEST_LIBS" ${ARGN})
  set(all)
  foreach(d ${S_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cc ${PROJECT_SOURCE_DIR}/${d}/*.c)
    list(APPEND all ${found})
  endforeach()
  foreach(f ${S_FILES})
    list(APPEND all ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  set(srcs)
  set(tests)
  set(testutil)
  set(testpeers)
  foreach(f ${all})
    get_filename_component(n ${f} NAME)
    if(n IN_LIST S_EXCLUDE)
      continue()
    elseif(n MATCHES "_unittest\\.cc$")
      list(APPEND tests ${f})
    elseif(n MATCHES "_testutil\\.cc$")
      list(APPEND testutil ${f})
    elseif(n MATCHES "_testpeer\\.cc$")
      list(APPEND testpeers ${f})
    elseif(n MATCHES "_fuzzer\\.cc$")
      continue()
    else()
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_link_libraries(${lib} PUBLIC ${S_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${S_DEPS} Threads::Threads)
  endif()
  set(extra)
  if(testutil)
    add_library(${lib}_testutil STATIC ${testutil})
    target_link_libraries(${lib}_testutil PUBLIC ${lib} ${S_TEST_LIBS} GTest::gmock GTest::gtest)
    set(extra ${lib}_testutil)
  endif()
  set_property(TARGET ${lib} PROPERTY RK_FILES ${srcs} ${tests} ${testutil} ${testpeers})
  foreach(p ${testpeers})
    get_filename_component(n ${p} NAME_WE)
    add_executable(${n} ${p})
    target_link_libraries(${n} PRIVATE ${lib} ${extra} ${S_TEST_LIBS})
  endforeach()
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    rk_add_test_file(${S_LABEL}_${n} ${t} LABEL ${S_LABEL}
      LIBS ${lib} ${extra} ${S_TEST_LIBS})
  endforeach()
endfunction()

# rk_add_test_file(<target> <file> LABEL <label> LIBS ... [TIMEOUT s])
# One test program from one <name>_unittest.cc: its labels are <label> plus
# those of the file's "// ctest-labels: ..." line; a configuration limited to
# some labels (RK_TEST_LABELS) skips files carrying none of them.
function(rk_add_test_file target file)
  cmake_parse_arguments(F "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(STRINGS ${file} labels REGEX "^// ctest-labels:" LIMIT_COUNT 1)
  string(REGEX REPLACE "^// ctest-labels:[ ]*" "" labels "${labels}")
  separate_arguments(labels)
  # "// ctest-timeout: SECONDS" near the top: for cases that build network
  # rigs and start services, which a loaded machine makes slow.
  file(STRINGS ${file} file_timeout REGEX "^// ctest-timeout:" LIMIT_COUNT 1)
  if(file_timeout AND NOT F_TIMEOUT)
    string(REGEX REPLACE "^// ctest-timeout:[ ]*" "" F_TIMEOUT "${file_timeout}")
  endif()
  if(RK_TEST_LABELS)
    set(wanted FALSE)
    foreach(l ${F_LABEL} ${labels})
      if(l IN_LIST RK_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  set(timeout)
  if(F_TIMEOUT)
    set(timeout TIMEOUT ${F_TIMEOUT})
  endif()
  rk_add_tests(${target} SOURCES ${file} LIBS ${F_LIBS} LABELS ${F_LABEL} ${labels} ${timeout})
endfunction()

# rk_add_layer_check(): called once at the end of the top-level file. Writes
# every library of RK_LIBRARY_LAYERS with its direct links and its files, and
# registers the test (label "layers") that fails when a library links or
# includes upward, or links a library missing from the list.
function(rk_add_layer_check)
  set(out "")
  foreach(lib ${RK_LIBRARY_LAYERS})
    string(APPEND out "layer ${lib}\n")
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${lib} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${lib} LINK_LIBRARIES)
    endif()
    foreach(d ${deps})
      # "$<LINK_LIBRARY:WHOLE_ARCHIVE,rk_core>" names rk_core.
      string(REGEX REPLACE "^\\$<[A-Z_]+:([A-Z_]+,)?([^>]*)>$" "\\2" d "${d}")
      if(TARGET ${d})
        get_target_property(imported ${d} IMPORTED)
        if(NOT imported)
          string(APPEND out "link ${lib} ${d}\n")
        endif()
      endif()
    endforeach()
    get_target_property(files ${lib} RK_FILES)
    if(files)
      foreach(f ${files})
        string(APPEND out "file ${lib} ${f}\n")
      endforeach()
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt.new "${out}")
  configure_file(${PROJECT_BINARY_DIR}/layers.txt.new ${PROJECT_BINARY_DIR}/layers.txt COPYONLY)
  if(NOT RK_TEST_LABELS OR "layers" IN_LIST RK_TEST_LABELS)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME layers_check
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/layercheck.py
        ${PROJECT_BINARY_DIR}/layers.txt ${PROJECT_SOURCE_DIR})
    set_tests_properties(layers_check PROPERTIES LABELS layers)
    # The check itself: a lower library linking a higher one is reported.
    file(WRITE ${PROJECT_BINARY_DIR}/layers_upward.txt
      "layer rk_base\nlayer rk_net\nlink rk_net rk_base\nlink rk_base rk_net\n")
    add_test(NAME layers_check_finds_upward_link
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/layercheck.py
        ${PROJECT_BINARY_DIR}/layers_upward.txt ${PROJECT_SOURCE_DIR})
    set_tests_properties(layers_check_finds_upward_link PROPERTIES LABELS layers
      PASS_REGULAR_EXPRESSION "rk_base links rk_net, which is not below it\n1 layer fault")
  endif()
endfunction()
