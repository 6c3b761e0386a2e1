#!/usr/bin/env bash
# Syntax check of udev rules files, for udev versions without
# `udevadm verify` (Debian 12's udev 252 has none; its `udevadm test` applies
# the rules to a real device, so it is no checker). Follows udev(7): lines
# joined at a trailing backslash; comments and blank lines; a rule is
# KEY[{attr}] OPERATOR "value" pairs separated by commas. Checks each key's
# name, whether it needs {attr}, whether its operator fits (match keys ==
# and !=, assignment keys = += -= :=), that every rule assigns something,
# MODE's octal value, and that OWNER and GROUP name a user and group that
# exist here. Stricter than udev itself, which skips what it cannot read
# with a log line nobody sees.
#
#   scripts/check-udev-rules.sh FILE...      exit status 1 and a line per fault
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 FILE..." >&2
    exit 2
fi

status=0
for file in "$@"; do
    if ! faults=$(awk -v file="$file" '
        function fault(text) { printf "%s:%d: %s\n", file, start, text; bad = 1; rule_bad = 1 }
        BEGIN {
            # Keys that only match, only assign, or do both (udev(7)).
            n = split("ACTION DEVPATH KERNEL KERNELS SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTRS TAGS CONST RESULT TEST PROGRAM", m, " ")
            for (i = 1; i <= n; i++) match_only[m[i]] = 1
            n = split("OWNER GROUP MODE SECLABEL RUN LABEL GOTO IMPORT OPTIONS", m, " ")
            for (i = 1; i <= n; i++) assign_only[m[i]] = 1
            n = split("NAME SYMLINK ATTR SYSCTL ENV TAG", m, " ")
            for (i = 1; i <= n; i++) both[m[i]] = 1
            n = split("ATTR ATTRS SYSCTL ENV CONST SECLABEL IMPORT", m, " ")
            for (i = 1; i <= n; i++) needs_attr[m[i]] = 1
            n = split("RUN TEST", m, " ")
            for (i = 1; i <= n; i++) may_have_attr[m[i]] = 1
        }
        # Joins continued lines; `start` is the first line of the rule.
        {
            if (pending != "") { line = pending $0 } else { line = $0; start = NR }
            if (line ~ /\\$/) { pending = substr(line, 1, length(line) - 1); next }
            pending = ""
        }
        line ~ /^[ \t]*(#|$)/ { next }
        {
            rest = line
            sub(/^[ \t]+/, "", rest)
            sub(/[ \t]+$/, "", rest)
            assigns = 0
            rule_bad = 0
            first = 1
            while (rest != "") {
                if (!first) {
                    if (rest !~ /^,[ \t]*/) { fault("expected a comma before: " rest); break }
                    sub(/^,[ \t]*/, "", rest)
                }
                first = 0
                if (!match(rest, /^[A-Z_]+/)) { fault("expected a key at: " rest); break }
                key = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
                attr = ""
                if (match(rest, /^\{[^{}"]+\}/)) { attr = substr(rest, 2, RLENGTH - 2); rest = substr(rest, RLENGTH + 1) }
                if (!match(rest, /^(==|!=|\+=|-=|:=|=)/)) { fault("expected an operator after " key " at: " rest); break }
                op = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
                sub(/^[es]/, "", rest)
                if (!match(rest, /^"([^"\\]|\\.)*"/)) { fault("expected a quoted value after " key op " at: " rest); break }
                value = substr(rest, 2, RLENGTH - 2); rest = substr(rest, RLENGTH + 1)
                sub(/^[ \t]+/, "", rest)

                is_match = (op == "==" || op == "!=")
                if (!(key in match_only) && !(key in assign_only) && !(key in both)) fault("unknown key " key)
                else if (is_match && (key in assign_only)) fault(key " assigns; it cannot be matched with " op)
                else if (!is_match && (key in match_only)) fault(key " only matches; " op " assigns")
                if ((key in needs_attr) && attr == "") fault(key " needs {attribute}")
                if (attr != "" && !(key in needs_attr) && !(key in may_have_attr)) fault(key " takes no {attribute}")
                if (!is_match) assigns++
                if (key == "MODE" && value !~ /^0?[0-7][0-7][0-7][0-7]?$/) fault("MODE \"" value "\" is not octal")
                if (key == "OWNER") owners[value] = start
                if (key == "GROUP") groups[value] = start
            }
            if (assigns == 0 && !rule_bad) fault("the rule assigns nothing")
        }
        END {
            if (pending != "") { start = NR; fault("the file ends inside a continued line") }
            for (g in groups) if (system("getent group \"" g "\" >/dev/null") != 0) { start = groups[g]; fault("no group " g " on this system") }
            for (u in owners) if (system("getent passwd \"" u "\" >/dev/null") != 0) { start = owners[u]; fault("no user " u " on this system") }
            exit bad
        }' "$file"); then
        printf '%s\n' "$faults" >&2
        status=1
    fi
done
exit "$status"
