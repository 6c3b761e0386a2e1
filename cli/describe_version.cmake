# Writes OUTPUT from TEMPLATE with VELK_VERSION_TEXT set to VERSION, followed
# by the git description of SOURCE_DIR when that is a checkout of its own (a
# source tree unpacked inside some other repository must not borrow that
# repository's description). Runs at every build so that a new commit shows
# without reconfiguring; configure_file leaves OUTPUT untouched while the text
# stays the same, so nothing is recompiled then.
#
#   cmake -DVERSION=0.1.0 -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... -P describe_version.cmake
cmake_minimum_required(VERSION 3.22)
foreach(var VERSION SOURCE_DIR TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

set(VELK_VERSION_TEXT "${VERSION}")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  # A build must not take the index lock from a git command run meanwhile.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --tags --always --dirty
    RESULT_VARIABLE result
    OUTPUT_VARIABLE description
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0 AND description MATCHES "^[-._+A-Za-z0-9]+$")
    string(APPEND VELK_VERSION_TEXT " (git ${description})")
  endif()
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
