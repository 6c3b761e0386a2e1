# The layers point one way: the front ends (the window, the CLI, Python) on
# the service layer and the library, never on one another; the service layer
# on the library alone. Checked on the targets' link libraries, followed
# through every static library they pull in, so that a shortcut fails the
# configure step instead of growing unseen.

# Every target `target` links, directly or through the libraries it links.
function(velk_linked_targets target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(libraries ${current} LINK_LIBRARIES)
    if(libraries)
      list(APPEND queue ${libraries})
    endif()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# velk_check_layer(TARGET NEVER lib...): fails when TARGET reaches any of them.
function(velk_check_layer target)
  cmake_parse_arguments(ARG "" "" "NEVER" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  velk_linked_targets(${target} linked)
  foreach(forbidden IN LISTS ARG_NEVER)
    if(forbidden IN_LIST linked)
      message(FATAL_ERROR "${target} links ${forbidden}: the layers point one way "
                          "(front ends -> service -> connect)")
    endif()
  endforeach()
endfunction()

velk_check_layer(velk_connect NEVER velk_service velk_app_lib velk_cli_lib velk_python)
velk_check_layer(velk_service NEVER velk_app_lib velk_cli_lib velk_python velk_sim_lib)
velk_check_layer(velk_app_lib NEVER velk_cli_lib velk_python)
velk_check_layer(velk_cli_lib NEVER velk_app_lib velk_python)
velk_check_layer(velk_python NEVER velk_cli_lib velk_app_lib)
