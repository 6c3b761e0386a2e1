# Every build product the README names under build/default/ exists once the
# default preset has been built: a reader who copies a path finds the file.
# Paths that another command makes (the package, the end-to-end test's
# screenshots) are named beside that command and checked by it.
# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P check_readme_paths.cmake
file(READ "${SOURCE_DIR}/README.md" readme)
string(REGEX MATCHALL "build/default/[A-Za-z0-9_./*<>-]+" named "${readme}")
list(REMOVE_DUPLICATES named)
set(missing "")
set(checked 0)
foreach(path IN LISTS named)
  string(REGEX REPLACE "[.]$" "" path "${path}")
  if(path MATCHES "^build/default/(package/|tests/gui/velk_(app|station)_e2e_)")
    continue()
  endif()
  string(REPLACE "<version>" "*" pattern "${path}")
  string(REGEX REPLACE "^build/default/" "${BINARY_DIR}/" pattern "${pattern}")
  # A name that ends in a dot or a prefix ("velk.") stands for the files it begins.
  if(NOT pattern MATCHES "[*]" AND NOT EXISTS "${pattern}")
    set(pattern "${pattern}*")
  endif()
  file(GLOB found "${pattern}")
  if(NOT found)
    list(APPEND missing "${path}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(missing)
  list(JOIN missing "\n  " listing)
  message(FATAL_ERROR "The README names paths that the build does not make:\n  ${listing}")
endif()
message(STATUS "README paths: ${checked} found")
