# ladderline_add_test(NAME n LABELS a [b] SOURCES ... [LIBS ...] [ENV K=V ...] [WRAPPER cmd ...] [TIMEOUT s]
#                     [WAITING filter])
# Builds one GoogleTest executable into build/bin and registers it with CTest under its labels.
# WRAPPER runs the test through a command (its own X server, a private D-Bus session, ...).
# WAITING names the tests (a GoogleTest filter) that spend their time waiting out the program's own
# time bounds; they run as a CTest test of their own, `n_waiting`, which starts first, and which
# scripts/test runs beside the next build.
# The wrapper of every test that opens a window: its own X server, and no session bus.
set(LADDERLINE_WITH_XVFB env DBUS_SESSION_BUS_ADDRESS=disabled: ${CMAKE_SOURCE_DIR}/tests/peers/xvfb/with-xvfb)

function(ladderline_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;WAITING" "LABELS;SOURCES;LIBS;ENV;WRAPPER" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(tests ${T_NAME})
  set(filter "")
  if(T_WAITING)
    set(filter "--gtest_filter=-${T_WAITING}")
    add_test(NAME ${T_NAME}_waiting COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}> "--gtest_filter=${T_WAITING}")
    set_tests_properties(${T_NAME}_waiting PROPERTIES COST 1000)
    list(APPEND tests ${T_NAME}_waiting)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}> ${filter})
  set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "LADDERLINE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;LADDERLINE_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
endfunction()
