#!/usr/bin/env bash
# Refreshes the screenshots the user guide shows (docs/images/) from the
# end-to-end tests of the window and the station window, which save them
# into the build tree as they run the real windows under xvfb-run. Run it
# after changing what a window shows, then look at the pictures.
#
#   scripts/update-screenshots.sh [BUILD_DIR]        (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
shots=$build/tests/gui
images=docs/images

[[ -f $build/CTestTestfile.cmake ]] ||
    { echo "update-screenshots: no test tree in $build (configure and build it first)" >&2; exit 1; }
cmake --build "$build" --target test_gui_e2e test_gui_station_e2e
rm -f "$shots"/velk_app_e2e_*.png "$shots"/velk_station_e2e_*.png
ctest --test-dir "$build" --output-on-failure -R '^gui_e2e_(upload_firmware|station)$'

# Only the pictures the guides show: a new one is added here on purpose.
copied=0
for name in velk_app_e2e_main velk_app_e2e_firmware velk_app_e2e_firmware_refused \
    velk_app_e2e_firmware_failed velk_app_e2e_firmware_cancelled velk_app_e2e_firmware_bootloader \
    velk_station_e2e_setup velk_station_e2e_running velk_station_e2e_finished; do
    [[ -f $shots/$name.png ]] || { echo "update-screenshots: the tests made no $name.png" >&2; exit 1; }
    cp "$shots/$name.png" "$images/$name.png"
    copied=$((copied + 1))
done
echo "update-screenshots: $copied pictures copied to $images"
