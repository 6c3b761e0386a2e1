# shellcheck shell=bash
# Reads a CLI11 program's own help, for the tests that hold the generated
# documents against it. Sourced; needs PROGRAM (the binary to ask).

# Subcommand names listed in one help text (stdin).
help_subcommands() {
    awk '/^Subcommands:$/ { inside = 1; next }
         inside && /^  [a-z]/ { print $1; next }
         inside { inside = 0 }'
}

# Option names (-o --output) listed in one help text (stdin).
help_options() {
    awk '/^Options:$/ { inside = 1; next }
         inside && /^  -/ { split($1, names, ","); for (i in names) print names[i]; next }
         inside && /^   / { next }
         inside { inside = 0 }' | sort
}

# Every command path below the program, one a line ("param get"), depth first.
help_paths() {
    local prefix=("$@") sub
    for sub in $("$PROGRAM" "${prefix[@]}" --help | help_subcommands); do
        echo "${prefix[*]:+${prefix[*]} }$sub"
        help_paths "${prefix[@]}" "$sub"
    done
}
