# Small helpers shared by every folder.

# qmr_heavy(target): compile the target's sources through the heavy-job pool.
function(qmr_heavy target)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE qmr_heavy)
endfunction()

# qmr_test(name SOURCES ... LIBS ... [LABELS ...] [ENV ...] [GUI])
# Builds one GoogleTest executable and registers its cases with CTest.
# GUI tests (GTK or WebKit) exist only when QMR_GUI is on.
function(qmr_test name)
  cmake_parse_arguments(T "GUI;NO_DISCOVER" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT QMR_TESTS)
    return()
  endif()
  if(T_GUI AND NOT QMR_GUI)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qmr_test_support GTest::gmock GTest::gtest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_NO_DISCOVER)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "${T_ENV}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# qmr_fuzz(name SOURCES ... LIBS ...): a libFuzzer target, built only in the fuzz preset.
function(qmr_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QMR_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QMR_FUZZ_TARGETS ${name})
endfunction()
