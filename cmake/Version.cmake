# The version texts carry the short commit id fixed at configure time.
set(LADDERLINE_COMMIT "00000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_commit}" 0 8 LADDERLINE_COMMIT)
  endif()
endif()
set(LADDERLINE_LIB_VERSION "0.9.147 (${LADDERLINE_COMMIT})")
set(LADDERLINE_GUI_VERSION "0.9.153 (${LADDERLINE_COMMIT})")
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.hpp.in ${CMAKE_BINARY_DIR}/generated/ladderline/version.hpp @ONLY)
