# Tests that take minutes on two cores. ctest starts the costliest tests first, so that none of these is
# left running alone at the end of a parallel run (a clean clone has no timings of an earlier run to go by).
set(QUORNELL_LONG_TESTS py_test_end_to_end py_test_settings_pages py_test_settings_reply py_test_settings_fields
  py_test_settings_restarts py_test_host_restart py_test_trigger_generation py_test_host_scenario frontend_browser
  frontend_pages frontend_vitest
  frontend_newuser_managed frontend_newuser_reply draftgen generate trigger dp_mgmt dp_agentsetup)
#
# Every test finds the interpreter behind python3 first on its search path, asked once here: a version
# manager's shim in front of it runs a shell script and a dozen programs on every start, which costs more
# CPU than most fakes the tests start.
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE QUORNELL_PYTHON OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_rc)
if(NOT python_rc EQUAL 0 OR NOT EXISTS "${QUORNELL_PYTHON}")
  set(QUORNELL_PYTHON ${Python3_EXECUTABLE})
endif()
get_filename_component(QUORNELL_PYTHON_DIR ${QUORNELL_PYTHON} DIRECTORY)
#
# Every test has a time limit, so that a hang fails the test within minutes: its own when it sets one, else
# QUORNELL_TEST_TIMEOUT seconds. The slowest unit test programs take well under a minute alone; ten
# minutes leaves room for two loaded cores. Every add_test is followed by quornell_test_setup, and the test
# ctest_time_limits checks that none is left without a limit.
set(QUORNELL_TEST_TIMEOUT 600)
function(quornell_test_setup name)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QUORNELL_PYTHON_DIR}")
  get_test_property(${name} TIMEOUT own_timeout)
  if(NOT own_timeout)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${QUORNELL_TEST_TIMEOUT})
  endif()
  if(name IN_LIST QUORNELL_LONG_TESTS)
    set_tests_properties(${name} PROPERTIES COST 100)
    # Beside a CPU hog and other tests on two cores (scripts/stress) these take several times their time
    # alone: their time-out is at least 20 minutes.
    get_test_property(${name} TIMEOUT timeout)
    if(NOT timeout OR timeout LESS 1200)
      set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
    endif()
  endif()
endfunction()

# quornell_module(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One folder is one static library `q_<name>` built from every .cpp of the folder that is not a test,
# plus one test program `<name>_test` built from the folder's *_test.cpp files (when there are any),
# registered with ctest. Sources include headers by their path from the repository root. Both are compiled
# in batches (cmake/BuildCost.cmake), so a file's own helpers stay in its own namespace or anonymous
# namespace under names no other file of the folder uses.
function(quornell_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(q_${M_NAME} STATIC)
    quornell_batches(q_${M_NAME} ${sources})
    target_include_directories(q_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(q_${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(q_${M_NAME} INTERFACE)
    target_include_directories(q_${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(q_${M_NAME} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(tests)
    add_executable(${M_NAME}_test)
    quornell_batches(${M_NAME}_test ${tests})
    target_link_libraries(${M_NAME}_test PRIVATE q_${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${M_NAME} COMMAND ${M_NAME}_test)
    set_tests_properties(${M_NAME} PROPERTIES ENVIRONMENT "QUORNELL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORNELL_BINARY_DIR=${PROJECT_BINARY_DIR}")
    quornell_test_setup(${M_NAME})
  endif()
endfunction()

# quornell_program(NAME <binary> SOURCES <files>... DEPS <targets>...)
function(quornell_program)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${P_NAME} ${P_SOURCES})
  target_include_directories(${P_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${P_NAME} PRIVATE ${P_DEPS} Threads::Threads)
  set_target_properties(${P_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# quornell_py_test(NAME <name> SCRIPT <file relative to testing/> [DEPENDS <targets>...])
# Runs a Python integration test against the built programs in ${PROJECT_BINARY_DIR}/bin.
function(quornell_py_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT" "DEPENDS" ${ARGN})
  add_test(NAME py_${T_NAME}
    COMMAND ${QUORNELL_PYTHON} -m unittest -v ${T_SCRIPT}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/testing)
  set_tests_properties(py_${T_NAME} PROPERTIES
    ENVIRONMENT "QUORNELL_BIN_DIR=${PROJECT_BINARY_DIR}/bin;QUORNELL_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 600)
  quornell_test_setup(py_${T_NAME})
endfunction()
