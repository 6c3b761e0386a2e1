#!/usr/bin/env bash
# Brings a configured build tree up to date (cmake --build: after a full
# build that only refreshes the version text), makes the Debian package from
# it (CPack) and checks it the way a technician's PC gets it:
#   - lintian: no errors or warnings beyond the package's own overrides;
#   - the control fields (computed dependencies, version) and the file list;
#   - the guides in /usr/share/doc/velk, their links intact;
#   - the desktop entry (desktop-file-validate) and the udev rule's syntax;
#   - installed with dpkg (as root, where no velk package is known to dpkg;
#     otherwise unpacked into a temporary root): the installed `velk
#     --version`, `velk --help`, the manual pages (each pointing to the
#     guides), the bash completion, `velk --port LINK info` against the
#     installed `velk_sim`, and the
#     desktop entry's command, which must open the window on a virtual
#     display;
#   - purged again, with nothing of it left behind.
# The package stays in OUTPUT_DIR (default BUILD_DIR/package); an earlier
# velk package there is replaced, nothing else in it is touched.
#
#   scripts/check-package.sh [BUILD_DIR [OUTPUT_DIR]]   (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=${2:-$build/package}

# shellcheck source=scripts/sim-lines.sh
source scripts/sim-lines.sh

step() { printf '\n-- %s\n' "$*"; }
fail() {
    printf 'check-package: %s\n' "$*" >&2
    exit 1
}

# Whether dpkg has any record of a velk package (installed, or its
# configuration left after a removal).
dpkg_knows_velk() {
    local status
    status=$(dpkg-query -W -f='${Status}' velk 2>/dev/null) || return 1
    [[ $status != *not-installed ]]
}

[[ -f $build/CPackConfig.cmake ]] ||
    fail "no CPack configuration in $build: configure and build it first (cmake --preset default)"

work=$(mktemp -d)
# Temporary files of the tools run here (lintian leaves some behind, and so
# would xvfb-run's X authority if interrupted) go where cleanup finds them.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
installed_here=0
started_pids=()
cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    if [[ $installed_here -eq 1 ]]; then
        dpkg --purge velk >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

step "package (cpack, from $build)"
# Brings the tree up to date: after the test build this only refreshes the
# version text.
cmake --build "$build" >"$work/build.log" 2>&1 || {
    cat "$work/build.log"
    fail "the build tree does not build"
}
mkdir -p "$out"
rm -f "$out"/velk_*.deb
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    fail "cpack failed"
}
rm -rf "$out/_CPack_Packages"
shopt -s nullglob
debs=("$out"/velk_*.deb)
shopt -u nullglob
[[ ${#debs[@]} -eq 1 ]] || fail "expected one velk package in $out, found ${#debs[@]}"
deb=${debs[0]}
echo "$deb"

step "control fields"
version=$(dpkg-deb -f "$deb" Version)
built_version=$("$build/cli/velk" --version)
# "velk 0.1.0" or "velk 0.1.0 (git ...)": the package and the program agree.
[[ $built_version == "velk $version" || $built_version == "velk $version ("* ]] ||
    fail "package version $version, but the program says '$built_version'"
[[ $(basename "$deb") == "velk_${version}_$(dpkg --print-architecture).deb" ]] ||
    fail "unexpected file name $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
# Computed by dpkg-shlibdeps from the programs' libraries, never listed by hand.
for library in libc6 libstdc++6 libserialport0; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[[ $depends == *libqt*core* ]] || fail "Depends lacks Qt Core: $depends"
echo "Version: $version"
echo "Depends: $depends"

step "lintian"
lintian_status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[[ $lintian_status -eq 0 ]] || fail "lintian reports errors or warnings (exit status $lintian_status)"
echo "lintian: no errors or warnings"

step "file list"
expected=$(sort <<'EOF'
usr/bin/velk
usr/bin/velk_app
usr/bin/velk_sim
usr/lib/udev/rules.d/70-velk.rules
usr/share/applications/velk_app.desktop
usr/share/bash-completion/completions/velk
usr/share/bash-completion/completions/velk_app
usr/share/bash-completion/completions/velk_sim
usr/share/doc/velk/changelog.gz
usr/share/doc/velk/copyright
usr/share/icons/hicolor/scalable/apps/velk_app.svg
usr/share/lintian/overrides/velk
usr/share/man/man1/velk.1.gz
usr/share/man/man1/velk_app.1.gz
usr/share/man/man1/velk_sim.1.gz
EOF
)
# The guides, as the source tree holds them (without the scripts that write
# the schemas).
expected=$({
    printf '%s\n' "$expected"
    find docs -type f ! -name '*.py' -printf 'usr/share/doc/velk/%P\n'
} | sort)
# The Python module, where this build made one.
python_module=$(find "$build/python/module" -maxdepth 1 -name 'velk*.so' -printf '%f\n' 2>/dev/null || true)
if [[ -n $python_module ]]; then
    expected=$(printf '%s\n%s\n%s\n' "$expected" "usr/lib/python3/dist-packages/$python_module" \
        "usr/lib/python3/dist-packages/velk.pyi" | sort)
fi
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") ||
    fail "the package's files differ from the list above (< expected, > packaged)"
echo "$(wc -l <<<"$actual") files, as expected"

unpacked=$work/root
dpkg-deb -x "$deb" "$unpacked"

step "the guides"
guides=$unpacked/usr/share/doc/velk
[[ -f $guides/README.md ]] || fail "the package holds no guide at /usr/share/doc/velk/README.md"
/usr/bin/python3 tests/guides/check_guides.py --links "$guides" || fail "the installed guides' links are broken"

step "desktop entry, icon and udev rule"
desktop=$unpacked/usr/share/applications/velk_app.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate refuses $desktop"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -f $unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] ||
    fail "the icon '$icon' named by the desktop entry is not in the package"
grep -q '<svg' "$unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg" || fail "the icon is no SVG"
bash scripts/check-udev-rules.sh "$unpacked/usr/lib/udev/rules.d/70-velk.rules"
echo "desktop entry valid, icon present, udev rule well-formed"

step "install"
if [[ $(id -u) -eq 0 ]] && ! dpkg_knows_velk; then
    installed_here=1
    dpkg -i "$deb" || fail "dpkg -i failed (missing dependencies? apt-get install ./$(basename "$deb") resolves them)"
    root=""
    echo "installed with dpkg"
else
    root=$unpacked
    echo "not installing (not root, or dpkg already knows a velk package): using the unpacked tree"
fi
bin=$root/usr/bin

step "installed programs"
[[ $("$bin/velk" --version) == "$built_version" ]] || fail "installed velk --version differs from the build's"
"$bin/velk" --help >"$work/help.txt" || fail "velk --help failed"
grep -q '^Usage: velk' "$work/help.txt" || fail "velk --help shows no usage line"
"$bin/velk_sim" --help >/dev/null || fail "velk_sim --help failed"
echo "$built_version"

for page in velk velk_app velk_sim; do
    file=$root/usr/share/man/man1/$page.1.gz
    [[ -f $file ]] || fail "$file is missing"
    MANWIDTH=80 man --warnings -l "$file" >"$work/$page.txt" 2>"$work/$page.err" || fail "man -l $file failed"
    [[ ! -s $work/$page.err ]] || {
        cat "$work/$page.err"
        fail "man reports problems in $page(1)"
    }
    grep -q "^NAME" "$work/$page.txt" || fail "$page(1) has no NAME section"
    grep -q "/usr/share/doc/velk/README.md" "$work/$page.txt" || fail "$page(1) does not point to the guides"
done
grep -q '^EXIT STATUS' "$work/velk.txt" || fail "velk(1) has no EXIT STATUS section"
if [[ -z $root ]]; then
    [[ $(man -w velk) == /usr/share/man/man1/velk.1.gz ]] || fail "man velk does not find the installed page"
fi
echo "manual pages read cleanly"

completions=$root/usr/share/bash-completion/completions
offered=$(bash -c 'source "$1"; COMP_WORDS=(velk param s); COMP_CWORD=2; _velk; echo "${COMPREPLY[*]}"' _ "$completions/velk")
[[ $offered == "set save" ]] || fail "completion of 'velk param s' offers '$offered'"
offered=$(bash -c 'source "$1"; COMP_WORDS=(velk_app --st); COMP_CWORD=1; _velk_app; echo "${COMPREPLY[*]}"' _ "$completions/velk_app")
[[ $offered == "--station" ]] || fail "completion of 'velk_app --st' offers '$offered'"
if [[ -z $root && -f /usr/share/bash-completion/bash_completion ]]; then
    # As an interactive shell finds them: bash-completion loads each on first use.
    for program in velk velk_app; do
        loaded=$(bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader "$1"; complete -p "$1"' _ "$program")
        [[ $loaded == "complete -F _$program $program" ]] ||
            fail "bash-completion does not load the completion of $program: $loaded"
    done
fi
echo "bash completion works"

if [[ -n $python_module ]]; then
    module_version=$(cd "$work" && PYTHONPATH=$root/usr/lib/python3/dist-packages \
        /usr/bin/python3 -c 'import velk; print(velk.__version__)') || fail "import velk failed"
    [[ $built_version == *"$module_version"* ]] ||
        fail "the installed Python module says $module_version, velk says $built_version"
    echo "import velk: $module_version"
fi

step "velk info against the installed emulator"
link=$work/velk-link
coproc SIM { exec "$bin/velk_sim" --role tank --link "$link"; }
# shellcheck disable=SC2153  # SIM_PID comes from coproc
sim_pid=$SIM_PID
started_pids+=("$sim_pid")
# velk_sim says where the device is once it is there.
sim_wait_ports "${SIM[0]}" 1 || fail "velk_sim did not come up"
[[ $sim_link == "$link" ]] || fail "velk_sim says it came up on '$sim_link', not $link"
echo "velk_sim on $sim_port, reached by $sim_link"
info=$("$bin/velk" --port "$link" info) || fail "velk --port $link info failed"
printf '%s\n' "$info"
grep -q '^name: *Velk Tank$' <<<"$info" || fail "velk info did not name the emulated Velk Tank"
kill "$sim_pid"
wait "$sim_pid" || fail "velk_sim did not end cleanly on SIGTERM"
[[ ! -e $link ]] || fail "velk_sim left its link behind"

step "the desktop entry's command opens the window"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
# Field codes (%f, %U, ...) stand for files given by the desktop; none here.
read -r -a command <<<"${exec_line//%[fFuUdDnNickvm]/}"
mkdir "$work/app"
# In a working directory of its own, where velk_app writes its log, and with
# a runtime folder of its own, which Qt would otherwise make in /tmp.
mkdir -m 700 "$work/runtime"
# shellcheck disable=SC2016  # expanded by the inner shell, on the display
(cd "$work/app" && PATH="$bin:$PATH" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" xvfb-run -a -s "-screen 0 1024x768x24" \
    bash -c '
        "$@" >app.out 2>&1 &
        app=$!
        status=0
        timeout 30 xdotool search --sync --onlyvisible --name "^Velk App$" >/dev/null || status=1
        kill "$app" 2>/dev/null || status=1
        wait "$app" 2>/dev/null || true
        if [ "$status" -ne 0 ]; then cat app.out; fi
        exit "$status"' _ "${command[@]}") || fail "'$exec_line' did not open the Velk App window"
echo "'$exec_line' opened the window 'Velk App'"

if [[ $installed_here -eq 1 ]]; then
    step "purge"
    mapfile -t owned < <(dpkg -L velk)
    dpkg --purge velk
    installed_here=0
    ! dpkg_knows_velk || fail "dpkg still knows velk after the purge"
    for path in "${owned[@]}"; do
        [[ $path == /. ]] && continue
        if [[ -d $path && ! -L $path ]]; then
            # A folder may stay where another package owns it or it holds
            # other files.
            if [[ -z $(ls -A "$path") ]] && ! dpkg-query -S "$path" >/dev/null 2>&1; then
                fail "left an empty folder behind: $path"
            fi
        elif [[ -e $path || -L $path ]]; then
            fail "left behind: $path"
        fi
    done
    echo "purged; none of its ${#owned[@]} paths left behind"
fi

echo
echo "check-package: $deb is fine"
