# ladderline_add_test(NAME n LABELS a [b] SOURCES ... [LIBS ...] [ENV K=V ...] [WRAPPER cmd ...] [TIMEOUT s])
# Builds one GoogleTest executable into build/bin and registers it with CTest under its labels.
# WRAPPER runs the test through a command (xvfb-run, a private D-Bus session, ...).
function(ladderline_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENV;WRAPPER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "LADDERLINE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;LADDERLINE_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
endfunction()
