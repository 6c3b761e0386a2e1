#!/usr/bin/env bash
# The generated manual pages against the programs they describe: each page
# formats without a single groff warning; velk(1) has a section for every
# subcommand at every depth that `velk ... --help` lists, each naming that
# command's options, and every exit code of the help's table; velk_sim(1)
# names every option of `velk_sim --help`, its exit codes and the lines it
# prints, and velk_app(1) every option of `velk_app --help`. Also that
# velk_docgen refuses a page whose markers it cannot fill, and then leaves no
# page behind.
#
#   man_pages_test.sh VELK VELK_SIM VELK_DOCGEN PAGE_DIR VELK_APP
set -euo pipefail
velk=$1 velk_sim=$2 docgen=$3 pages=$4 velk_app=$5
# shellcheck source=packaging/tests/help_tree.sh
source "$(dirname "$0")/help_tree.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fault() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for page in velk velk_app velk_sim; do
    if ! groff -man -Tutf8 -ww -z "$pages/$page.1" 2>"$work/groff.err" || [[ -s $work/groff.err ]]; then
        fault "groff warns about $page.1: $(cat "$work/groff.err")"
    fi
    gzip -dc "$pages/$page.1.gz" | cmp -s - "$pages/$page.1" || fault "$page.1.gz is not $page.1"
done

# A name is never broken at a line's end: a file, option or program name
# hyphenated there reads as two words. Rendered at several widths, since
# where the lines break depends on it.
for page in velk velk_app velk_sim; do
    for width in 60 72 80 100; do
        broken=$(MANWIDTH=$width man -l "$pages/$page.1" 2>/dev/null |
            grep -oE '[^ ]+‐$' | grep -E '_|/|^-|^‐' || true)
        [[ -z $broken ]] || fault "$page.1 at $width columns breaks names: $(tr '\n' ' ' <<<"$broken")"
    done
done

# Wide enough that no heading or option list is wrapped.
MANWIDTH=250 man -l "$pages/velk.1" 2>/dev/null >"$work/velk.txt"

# The text of the section headed by the command `velk PATH` (its .SS line).
command_section() {
    awk -v heading="velk $1" '
        /^   [^ ]/ { inside = ($0 == "   " heading || index($0, "   " heading " ") == 1); next }
        /^[^ ]/ { inside = 0 }
        inside' "$work/velk.txt"
}

# shellcheck disable=SC2034  # read by help_tree.sh
PROGRAM=$velk
paths=0
while IFS= read -r path; do
    paths=$((paths + 1))
    section=$(command_section "$path")
    if [[ -z $section ]]; then
        fault "velk.1 has no section for 'velk $path'"
        continue
    fi
    read -r -a words <<<"$path"
    for option in $("$velk" "${words[@]}" --help | help_options); do
        [[ $option == -h || $option == --help ]] && continue
        grep -qF -- "$option" <<<"$section" || fault "velk.1 does not show $option under 'velk $path'"
    done
done < <(help_paths)
[[ $paths -ge 20 ]] || fault "only $paths subcommands found in velk's help"

options_section=$(awk '/^OPTIONS$/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' "$work/velk.txt")
for option in $("$velk" --help | help_options); do
    grep -qF -- "$option" <<<"$options_section" || fault "velk.1's OPTIONS lack $option"
done

# The text of the page's section HEADING (a line of its own in capitals).
page_section() {
    awk -v heading="$2" '$0 == heading { inside = 1; next } /^[^ ]/ { inside = 0 } inside' "$1"
}

# The page's EXIT STATUS lists the codes of the program's help, no more.
check_exit_codes() {
    local program=$1 text=$2 name=$3 exit_section codes code
    exit_section=$(page_section "$text" "EXIT STATUS")
    codes=$("$program" --help | awk '/^Exit codes:$/ { inside = 1; next } inside && /^  [0-9]/ { print $1; next } { inside = 0 }')
    [[ -n $codes ]] || fault "no exit codes found in $name's help"
    for code in $codes; do
        grep -qE "^ +$code +[a-z]" <<<"$exit_section" || fault "$name.1's EXIT STATUS lacks code $code"
    done
    [[ $(grep -cE '^ +[0-9]+ +[a-z]' <<<"$exit_section") -eq $(wc -w <<<"$codes") ]] ||
        fault "$name.1's EXIT STATUS lists other codes than the help: $exit_section"
}
check_exit_codes "$velk" "$work/velk.txt" velk

# FILES names every file velk writes: the outputs of -o, and the record of
# every command that takes --record.
# Justified text spreads its words apart as the line breaks fall: compared
# with single spaces.
files_section=$(awk '/^FILES$/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside' "$work/velk.txt" | tr -s ' ')
grep -qF -- "--record" <<<"$files_section" || fault "velk.1's FILES do not name the record (--record)"
grep -qi "one JSON line per unit" <<<"$files_section" || fault "velk.1's FILES do not say what the record holds"
while IFS= read -r path; do
    read -r -a words <<<"$path"
    if "$velk" "${words[@]}" --help | help_options | grep -qx -- --record; then
        grep -qE "\b${words[-1]}\b" <<<"$files_section" ||
            fault "velk.1's FILES do not name '$path', which writes a --record"
    fi
done < <(help_paths)

MANWIDTH=250 man -l "$pages/velk_sim.1" 2>/dev/null >"$work/velk_sim.txt"
for option in $("$velk_sim" --help | help_options); do
    grep -qF -- "$option" "$work/velk_sim.txt" || fault "velk_sim.1 lacks $option"
done
check_exit_codes "$velk_sim" "$work/velk_sim.txt" velk_sim
# Every form of line the help says velk_sim prints, in the page's OUTPUT.
output_section=$(page_section "$work/velk_sim.txt" OUTPUT)
forms=$("$velk_sim" --help | awk '/^Standard output:$/ { inside = 1; next } inside && /^  [a-z]/ { print $1; next } { inside = 0 }')
[[ -n $forms ]] || fault "no output lines found in velk_sim's help"
for form in $forms; do
    grep -qE "^ +$form [A-Z]+ " <<<"$output_section" || fault "velk_sim.1's OUTPUT lacks the '$form' line"
done

# velk_app's page lists the options of velk_app's own help: --port,
# --station and --record among them.
MANWIDTH=250 man -l "$pages/velk_app.1" 2>/dev/null >"$work/velk_app.txt"
app_options=$(QT_QPA_PLATFORM=offscreen "$velk_app" --help | help_options)
[[ -n $app_options ]] || fault "no options found in velk_app's help"
for option in $app_options; do
    grep -qF -- "$option" "$work/velk_app.txt" || fault "velk_app.1 lacks $option"
done

# A marker the generator does not know, and a block the page leaves out.
printf '.TH X 1\n@SYNOPSIS@\n@NO_SUCH_BLOCK@\n' >"$work/unknown.1.in"
printf '.TH X 1 "@DATE@" "@VERSION@"\n@SYNOPSIS@\n' >"$work/partial.1.in"
for template in unknown partial; do
    if "$docgen" man velk "$work/$template.1.in" "$work/$template.1" 2>/dev/null; then
        fault "velk_docgen accepted the page $template.1.in"
    fi
    [[ ! -e $work/$template.1 && ! -e $work/$template.1.partial ]] ||
        fault "velk_docgen left output behind for $template.1.in"
done

if [[ $failures -gt 0 ]]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "manual pages: $paths subcommands, options and exit codes all shown; groff is silent"
