#!/usr/bin/env bash
# The generated bash completion against the program it completes: at every
# command path that `velk ... --help` lists, an empty word is completed with
# exactly that command's subcommands, and "-" with all of its options (and its
# parents', which CLI11 passes on); option values and file arguments complete
# as their kind says. Runs the completion function as bash would, in a bash
# without the bash-completion package.
#
#   completion_test.sh VELK COMPLETION_FILE
set -euo pipefail
PROGRAM=$1 completion=$2
# shellcheck source=packaging/tests/help_tree.sh
source "$(dirname "$0")/help_tree.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fault() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# What the completion offers for the words given, the last one being the word
# under the cursor; sorted, one a line.
offered() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velk
             printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | sed '/^$/d' | sort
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
expect "qt_serial " velk --adapter = q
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

if [[ $failures -gt 0 ]]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "bash completion: $paths command paths complete as their help says"
