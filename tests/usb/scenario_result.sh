#!/usr/bin/env bash
# One USB rig scenario's ctest result, from what the guest wrote: passes
# only on a "PASS" the guest wrote in this run; anything else fails with the
# reason and the end of the scenario's log.
#
#   scenario_result.sh RESULTS NAME
set -u
results=$1
name=$2
if [ ! -e "$results/$name.result" ]; then
  echo "usb rig: no result for '$name': the guest did not run it (see $results/console.log)"
  exit 1
fi
if [ "$(head -1 "$results/$name.result")" = PASS ]; then
  cat "$results/$name.log"
  exit 0
fi
cat "$results/$name.result"
echo "--- log ($results/$name.log):"
tail -40 "$results/$name.log"
exit 1
