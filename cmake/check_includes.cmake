# Which folder's headers each layer may include: the front ends (app/, cli/,
# python/) the service layer and the library, never one another; the service
# layer the library alone; the library nothing above it.
#
#   cmake -DSOURCE_DIR=... -P check_includes.cmake
cmake_minimum_required(VERSION 3.22)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR not set")
endif()

set(forbidden_connect "service/;app/;cli/;python/")
set(forbidden_service "app/;cli/;python/;sim/")
set(forbidden_app "cli/;python/")
set(forbidden_cli "app/;python/;sim/")
set(forbidden_python "app/;cli/;sim/")

set(faults "")
foreach(layer connect service app cli python)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      foreach(folder IN LISTS forbidden_${layer})
        if(line MATCHES "^#include \"${folder}")
          file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
          list(APPEND faults "${shown}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes across the layers:\n  ${text}")
endif()
message(STATUS "layers: every include points down")
