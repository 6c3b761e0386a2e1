#!/usr/bin/env bash
# The generated bash completion against the program it completes: at every
# command path that `velk ... --help` lists, an empty word is completed with
# exactly that command's subcommands, and "-" with all of its options (and its
# parents', which CLI11 passes on); option values and file arguments complete
# as their kind says; a port completes to the device nodes there are. The same
# for velk_app's options. Runs the completion function as bash would, on the
# words bash cuts the command line into, in a bash without the bash-completion
# package.
#
#   completion_test.sh VELK VELK_COMPLETION VELK_APP VELK_APP_COMPLETION
set -euo pipefail
# Absolute: some cases complete in another working folder.
PROGRAM=$(realpath "$1") completion=$(realpath "$2") velk_app=$(realpath "$3")
app_completion=$(realpath "$4")
# shellcheck source=packaging/tests/help_tree.sh
source "$(dirname "$0")/help_tree.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fault() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The device nodes a port completes to. Nothing can be put into /dev for a
# test, so the completion's folder of device nodes is pointed here instead.
devices=$work/dev
mkdir -p "$devices/serial/by-id" "$devices/serial/by-path" "$devices/velk"
by_id=$devices/serial/by-id/usb-Velk_Velk_Tank_0123456789ABCDEF01234567-if00
by_path=$devices/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0
by_uid=$devices/velk/0123456789ABCDEF01234567
# ttyS0 is no USB port: never offered.
touch "$devices/ttyACM0" "$devices/ttyS0" "$by_id" "$by_path" "$by_uid"

# What the completion offers for the words given, the last one being the word
# under the cursor; sorted, one a line. The words are joined with blanks into
# the command line (a word holding quotes or backslashes as typed), which is
# cut into COMP_WORDS as bash does: at blanks, and every run of "=" or ":"
# (in COMP_WORDBREAKS by default) a word of its own, except within quotes or
# after a backslash. A reply replaces only the last of these pieces.
offered() {
    local script=$completion
    [[ $1 == velk_app ]] && script=$app_completion
    bash -c '
        source "$1"
        devices=$2
        shift 2
        _velk_device_folder() { REPLY=$devices; }
        _velk_app_device_folder() { REPLY=$devices; }
        line="$*"
        pieces=() piece="" quote="" squote=$(printf "\047")
        for ((i = 0; i < ${#line}; i++)); do
            c=${line:i:1}
            if [[ -n $quote ]]; then
                piece+=$c
                [[ $c == "$quote" ]] && quote=""
                continue
            fi
            breaks=0
            [[ -n $piece && -z ${piece//[=:]/} ]] && breaks=1
            if [[ $c == [[:space:]] ]]; then
                [[ -n $piece ]] && pieces+=("$piece")
                piece=""
            elif [[ $c == [=:] ]]; then
                if [[ -n $piece && $breaks -eq 0 ]]; then pieces+=("$piece"); piece=""; fi
                piece+=$c
            else
                if [[ $breaks -eq 1 ]]; then pieces+=("$piece"); piece=""; fi
                if [[ $c == "\\" ]]; then
                    piece+=$c${line:i+1:1}
                    i=$((i + 1))
                else
                    [[ $c == "\"" || $c == "$squote" ]] && quote=$c
                    piece+=$c
                fi
            fi
        done
        pieces+=("$piece")
        COMP_WORDS=("${pieces[@]}") COMP_CWORD=$((${#pieces[@]} - 1))
        COMP_LINE=$line COMP_POINT=${#line}
        function=_${1//[^a-zA-Z0-9]/_}
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' _ "$script" "$devices" "$@" | sed '/^$/d' | sort
}

expect() {
    local want=$1
    shift
    local got
    got=$(offered "$@" | tr '\n' ' ')
    [[ $got == "$want" ]] || fault "'$*': offered '$got', expected '$want'"
}

# Every command path, and the program itself.
paths=0
while IFS= read -r path; do
    paths=$((paths + 1))
    read -r -a words <<<"$path"
    help=$("$PROGRAM" "${words[@]}" --help)
    subs=$(help_subcommands <<<"$help" | sort)
    if [[ -n $subs ]]; then
        got=$(offered velk "${words[@]}" '')
        [[ $got == "$subs" ]] || fault "'velk $path <TAB>': offered '$got', not the help's '$subs'"
    fi
    got=$(offered velk "${words[@]}" -)
    # The command's own options and those of every command above it.
    want=$(for ((i = ${#words[@]}; i >= 0; i--)); do
        "$PROGRAM" "${words[@]:0:i}" --help | help_options
    done | sort -u)
    [[ $got == "$want" ]] ||
        fault "'velk $path -<TAB>': offered $(tr '\n' ' ' <<<"$got"), not $(tr '\n' ' ' <<<"$want")"
done < <(echo; help_paths)
[[ $paths -ge 20 ]] || fault "only $paths command paths found in the help"

# Option values: choices, file names, nothing for numbers.
expect "plain_serial qt_serial " velk --adapter ''
expect "qt_serial " velk --adapter=q
expect "plain_serial qt_serial " velk --adapter=
expect "" velk --timeout ''
expect "pack param " velk pa
# The value of an option is no subcommand.
expect "" velk --serial ''
mkdir "$work/dir"
touch "$work/dir/app.velkf" "$work/dir/app.bin"
expect "$work/dir/app.bin $work/dir/app.velkf " velk pack -o "$work/dir/app"
# SLOT, a number, comes before FILE.
expect "" velk sound write "$work/dir/app"
expect "$work/dir/app.bin $work/dir/app.velkf " velk sound write 3 "$work/dir/app"
expect "$work/dir/app.bin $work/dir/app.velkf " velk sound write --id 7 3 "$work/dir/app"
# Where a firmware file is wanted: .velkf files, and the folders that may
# hold them; nothing else. A flag before it takes no value.
mkdir -p "$work/fw/apps"
touch "$work/fw/app.velkf" "$work/fw/app.bin" "$work/fw/app.velkf.bak"
for words in "flash" "--port /dev/null flash" "flash --all" "station" \
    "station --bootloader-file" "inspect"; do
    # shellcheck disable=SC2086  # the words are split on purpose
    expect "$work/fw/app.velkf $work/fw/apps " velk $words "$work/fw/app"
done
# After `help`, the command names, level by level.
expect "$("$PROGRAM" --help | help_subcommands | sort | tr '\n' ' ')" velk help ''
expect "$("$PROGRAM" param --help | help_subcommands | sort | tr '\n' ' ')" velk help param ''
expect "flash " velk help fl
expect "" velk help flash ''
# After the last positional argument, the options.
expect "--float " velk param set 12 1.5 --f

# A port: the USB serial ports and their stable names there are, wherever a
# command takes --port.
nodes=$(printf '%s\n' "$devices/ttyACM0" "$by_id" "$by_path" "$by_uid" | sort | tr '\n' ' ')
expect "$nodes" velk --port ''
expect "$nodes" velk list --port ''
expect "$devices/ttyACM0 " velk --port "$devices/tty"
expect "$by_uid " velk station --port "$devices/v"
expect "$by_uid " velk --port="$devices/v"
# bash cuts by-path names at every ":": the reply goes after the last one.
expect "00:14.0-usb-0:1:1.0 " velk --port "$devices/serial/by-path/pci-0000:00"
expect "1.0 " velk --port="$devices/serial/by-path/pci-0000:00:14.0-usb-0:1:"
# A path no device node begins with completes as any file name: a
# pseudo-terminal, a link velk_sim made.
mkdir "$work/links"
touch "$work/links/velk-tank"
expect "$work/links/velk-tank " velk --port "$work/links/v"
# With no device plugged in, an empty word completes as a file name too.
cd "$work/links"
devices=$work/no-devices expect "velk-tank " velk --port ''
cd - >/dev/null

# --firmware NAME=FILE: after the "=" the firmware files and folders, the
# name kept; bash puts the reply after the "=", or, within quotes, in place
# of the whole word.
cd "$work/fw"
expect "app.velkf apps " velk station --firmware 'Velk\ Tank='
expect "$work/fw/app.velkf $work/fw/apps " velk station --firmware "tank=$work/fw/app"
expect "$work/fw/app.velkf " velk station --firmware "Velk\\ Tank=$work/fw/app.v"
expect "Velk Tank=$work/fw/app.velkf " velk station --firmware "\"Velk Tank=$work/fw/app.v"
expect "Velk Tank=$work/fw/app.velkf " velk station --firmware "'Velk Tank=$work/fw/app.v"
expect "$work/fw/app.velkf " velk station --firmware="tank=$work/fw/app.v"
expect "" velk station --firmware Velk
cd - >/dev/null
# After the value, options and the positional FILE as ever.
expect "--repeat " velk station --firmware tank=a.velkf --rep
expect "$work/fw/app.velkf $work/fw/apps " velk station --firmware tank=a.velkf "$work/fw/app"

# velk_app: its own options, a port, the station's firmware and its record.
expect "$(QT_QPA_PLATFORM=offscreen "$velk_app" --help | help_options | tr '\n' ' ')" velk_app -
expect "$devices/ttyACM0 " velk_app --port "$devices/tty"
expect "$by_uid " velk_app --station "$work/fw/app.velkf" --port "$devices/v"
expect "$work/fw/app.velkf $work/fw/apps " velk_app --station "$work/fw/app"
expect "$work/fw/app.bin $work/fw/app.velkf $work/fw/app.velkf.bak $work/fw/apps " \
    velk_app --record "$work/fw/app"

if [[ $failures -gt 0 ]]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "bash completion: $paths command paths complete as their help says; ports, NAME=FILE and velk_app too"
