# shellcheck shell=bash disable=SC2034  # the sim_ variables are the callers'
# velk_sim's lines on standard output, read by the scripts that start it
# (source this file):
#   port PATH link LINK   a device came: PATH is its node, LINK leads to it
#   gone PATH link LINK   it left PATH (a restart, a pulled cable)
# with "udc UDC" in place of "link LINK" for a USB gadget's device; the name
# is the rest of the line.

# sim_read_line FD [SECONDS]: the next line on FD into sim_event ("port" or
# "gone"), sim_port, and sim_link or sim_udc (the other one empty). Returns 0
# for one of velk_sim's lines, 2 for a line of any other form (an error, where
# standard error is read with it), 1 at the end of the output or after
# SECONDS (default 30).
sim_read_line() {
  local key name
  sim_event='' sim_port='' sim_link='' sim_udc=''
  IFS=' ' read -r -t "${2:-30}" sim_event sim_port key name <&"$1" || return 1
  [ -n "$sim_port" ] && [ -n "$name" ] || return 2
  case $sim_event:$key in
    port:link | gone:link) sim_link=$name ;;
    port:udc | gone:udc) sim_udc=$name ;;
    *) return 2 ;;
  esac
}

# sim_wait_ports FD COUNT [SECONDS]: reads velk_sim's lines on FD until COUNT
# devices have come (COUNT "port" lines); fails at the end of its output, or
# when a line is SECONDS (default 30) in coming. sim_link (or sim_udc) names
# the last one.
sim_wait_ports() {
  local left=$2 status
  while [ "$left" -gt 0 ]; do
    sim_read_line "$1" "${3:-30}"
    status=$?
    [ "$status" = 1 ] && return 1
    [ "$status" = 0 ] && [ "$sim_event" = port ] && left=$((left - 1))
  done
  return 0
}

# sim_count EVENT FILE: how many of velk_sim's lines in FILE (its output, its
# errors mixed in or not) say EVENT ("port" or "gone").
sim_count() {
  local count=0 status fd
  exec {fd}<"$2" || return 1
  while :; do
    sim_read_line "$fd" 1
    status=$?
    [ "$status" = 1 ] && break
    [ "$status" = 0 ] && [ "$sim_event" = "$1" ] && count=$((count + 1))
  done
  exec {fd}<&-
  echo "$count"
}
