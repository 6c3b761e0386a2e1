#!/usr/bin/env bash
# The udev rule passes the syntax check, and the check itself refuses each
# kind of broken rule it claims to find (a checker that passes everything
# would pass our rule too).
#
#   udev_rule_test.sh CHECKER RULE_FILE
set -euo pipefail
checker=$1 rule=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

if ! bash "$checker" "$rule"; then
    echo "FAIL: $rule does not pass the check" >&2
    failures=$((failures + 1))
fi

good='SUBSYSTEM=="tty", ATTRS{idVendor}=="0483", MODE="0660", GROUP="dialout", TAG+="uaccess"'
# One broken rule a line: what is wrong, then the rule.
while IFS='|' read -r fault text; do
    [[ -z $fault ]] && continue
    printf '# header\n%s\n%s\n' "$good" "$text" >"$work/bad.rules"
    if message=$(bash "$checker" "$work/bad.rules" 2>&1); then
        echo "FAIL: the check passes a rule with $fault: $text" >&2
        failures=$((failures + 1))
    elif [[ $message != *"bad.rules:3:"* ]]; then
        echo "FAIL: the check does not point at line 3 for $fault: $message" >&2
        failures=$((failures + 1))
    fi
done <<'EOF_RULES'
a missing comma|SUBSYSTEM=="tty" MODE="0660"
an unknown key|SUBSYSTEM=="tty", VENDOR=="0483", MODE="0660"
a match key assigned|SUBSYSTEM=="tty", ATTRS{idVendor}="0483", MODE="0660"
an assignment key matched|SUBSYSTEM=="tty", MODE=="0660"
an unquoted value|SUBSYSTEM==tty, MODE="0660"
an unterminated value|SUBSYSTEM=="tty", MODE="0660
ATTR without an attribute|SUBSYSTEM=="tty", ATTR=="x", MODE="0660"
an attribute on a plain key|SUBSYSTEM{x}=="tty", MODE="0660"
a mode that is not octal|SUBSYSTEM=="tty", MODE="0669"
a group that does not exist|SUBSYSTEM=="tty", GROUP="no-such-group-velk"
nothing assigned|SUBSYSTEM=="tty", KERNEL=="ttyACM*"
an unknown operator|SUBSYSTEM=~"tty", MODE="0660"
EOF_RULES

# A continued line counts from its first line, and a file may not end in one.
printf '%s, \\\n  MODE=="0660"\n' 'SUBSYSTEM=="tty"' >"$work/continued.rules"
message=$(bash "$checker" "$work/continued.rules" 2>&1) && failures=$((failures + 1))
[[ $message == *"continued.rules:1:"* ]] || {
    echo "FAIL: a fault in a continued rule is not reported at its first line: $message" >&2
    failures=$((failures + 1))
}
printf '%s, \\\n' "$good" >"$work/open.rules"
bash "$checker" "$work/open.rules" 2>/dev/null && {
    echo "FAIL: a file ending inside a continued line passes" >&2
    failures=$((failures + 1))
}

if [[ $failures -gt 0 ]]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "udev rule well-formed; the check refuses all 14 broken samples"
