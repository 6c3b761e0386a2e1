/*
 * Turns a program's command tree into the text of a bash completion script. The first part of the
 * script is data: four shell functions, each a case statement keyed by the command path, which
 * answer in the shell variable REPLY. The second part is a fixed driver that walks the typed
 * words, builds up the same path and asks those functions what fits at the cursor. The two parts
 * meet in the path key and in the @ markers, so a change to either must be made on both sides.
 */
#include "packaging/docgen/bash_completion.h"

#include <cctype>
#include <regex>
#include <sstream>

namespace velk::docgen {

namespace {

// Words go into the script between single quotes; anything that could end
// the quote or be read as a pattern is refused rather than escaped.
const std::string& word(const std::string& text) {
    // The space is left out of the set because it separates the words of a list and of a path key.
    // The whole text has to match, and the + refuses an empty one.
    static const std::regex safe(R"([A-Za-z0-9_.,:+/=%@-]+)");
    if (!std::regex_match(text, safe)) {
        throw ModelError("cannot offer \"" + text + "\" for completion");
    }
    // This is the caller's own string, not a copy, so the result must not outlive the argument.
    return text;
}

// An empty extension is valid and means no filter, but word() would throw on it. "@path:" with
// nothing after the colon makes the driver's _files offer names of any kind.
std::string word_or_empty(const std::string& text) {
    return text.empty() ? text : word(text);
}

// An empty path gives the empty key, which the driver starts from. The separator must stay one
// space: the driver appends words with one, and climbs to the parent by cutting at the last, so
// "param get" becomes "param" and then "".
std::string path_key(const CommandDoc& command) {
    std::string key;
    for (const auto& part : command.path) {
        key += (key.empty() ? "" : " ") + word(part);
    }
    return key;
}

// The driver splits this list at its spaces, and finds a word in it by looking for the word with a
// space on both sides. An empty list gives an empty string.
std::string words(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : " ") + word(item);
    }
    return out;
}

// The result is read by the driver's _offer: the @ forms select a way of finding candidates, and
// anything else is passed to compgen as a plain word list. An extension ".bin" gives "@path:.bin",
// which the driver turns into the filter "!*.bin", so it has to carry its own dot.
std::string value_completion(const ArgumentDoc& argument) {
    switch (argument.value) {
        case ValueKind::None:
            // The driver also uses this marker while walking the line: after any other answer it
            // skips the next word as the option's value, after this one it reads that word as a
            // subcommand or positional.
            return "@flag";
        case ValueKind::Path:
            return "@path:" + word_or_empty(argument.extension);
        case ValueKind::NamedPath:
            return "@named:" + word_or_empty(argument.extension);
        case ValueKind::Port:
            return "@port";
        case ValueKind::Command:
            return "@commands";
        case ValueKind::Text:
            return "@text";
        case ValueKind::Choices:
            return words(argument.choices);
    }
    // Reached only when the kind is none of those above. The option then still counts as taking a
    // value, with nothing to offer for it.
    return "@text";
}

// Makes a name usable in shell function names: "velk-sim" gives "_velk_sim". The cast is needed
// because isalnum is undefined for a negative char.
std::string function_prefix(const std::string& program) {
    std::string prefix = "_";
    for (char c : program) {
        prefix += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return prefix;
}

}  // namespace

// The script is collected in a stream and returned at the end, so a ModelError from any name
// leaves the caller with no partial script. The list holds pointers into the tree, which must stay
// unchanged during the call. The root is put in by hand so that the empty path gets its entries
// too.
std::string bash_completion(const CommandDoc& root) {
    std::vector<const CommandDoc*> commands{&root};
    for (const CommandDoc* sub : all_subcommands(root)) {
        commands.push_back(sub);
    }
    const std::string fn = function_prefix(root.program);
    std::ostringstream out;
    out << "# bash completion for " << word(root.program) << "  -*- shell-script -*-\n"
        << "# shellcheck shell=bash\n"
        << "# Written at build time from the program's own command line by velk_docgen;\n"
        << "# edit the program, not this file.\n\n";

    out << "# Subcommands of the command path $1 (\"\" for the program, \"a b\" below).\n"
        << fn << "_commands() {\n    case $1 in\n";
    for (const CommandDoc* command : commands) {
        // A command without subcommands gets no entry and falls to the default, an empty REPLY.
        // The driver takes that as the sign to complete a positional argument instead.
        if (!command->subcommands.empty()) {
            std::vector<std::string> names;
            for (const CommandDoc& sub : command->subcommands) {
                // The last word of a subcommand's path is its own name: {"param", "get"} is listed
                // as "get" under the key 'param'.
                names.push_back(sub.path.back());
            }
            out << "        '" << path_key(*command) << "') REPLY='" << words(names) << "' ;;\n";
        }
    }
    out << "        *) REPLY='' ;;\n    esac\n}\n\n";

    out << "# Options of the command path $1 itself.\n" << fn << "_options() {\n    case $1 in\n";
    for (const CommandDoc* command : commands) {
        std::vector<std::string> names;
        for (const ArgumentDoc& option : command->options) {
            // All spellings of an option go in, short and long alike. The driver adds the parents'
            // options itself, so the list must hold the command's own ones only.
            names.insert(names.end(), option.names.begin(), option.names.end());
        }
        out << "        '" << path_key(*command) << "') REPLY='" << words(names) << "' ;;\n";
    }
    out << "        *) REPLY='' ;;\n    esac\n}\n\n";

    out << "# What the value of option $2 of the command path $1 completes to: @flag\n"
        << "# (no value), @path:EXT (file names, of the extension EXT if any), @named:EXT\n"
        << "# (NAME=FILE, the file as for @path), @port (a serial port), @text (nothing\n"
        << "# to offer) or the choices; @unknown when the command itself has no such\n"
        << "# option.\n"
        << fn << "_value() {\n    case $1/$2 in\n";
    // One entry per spelling, with a slash between path and name. For --port typed after "param
    // get", the driver tries "param get/--port", then "param/--port", then "/--port", going up as
    // long as the answer is @unknown. That answer must therefore stay distinct from @flag, which
    // ends the search.
    for (const CommandDoc* command : commands) {
        for (const ArgumentDoc& option : command->options) {
            for (const auto& name : option.names) {
                out << "        '" << path_key(*command) << "/" << word(name) << "') REPLY='"
                    << value_completion(option) << "' ;;\n";
            }
        }
    }
    out << "        *) REPLY=@unknown ;;\n    esac\n}\n\n";

    out << "# What positional argument $2 (from 1) of the command path $1 completes to,\n"
        << "# as for option values; @end past the last one.\n"
        << fn << "_positional() {\n    case $1/$2 in\n";
    for (const CommandDoc* command : commands) {
        // Numbering starts again for each command and begins at 1, matching the driver, which asks
        // for the count of positionals already typed plus one.
        int index = 0;
        for (const ArgumentDoc& positional : command->positionals) {
            // Command names go on word after word (`help param get`): every
            // position from this one.
            const std::string position =
                positional.value == ValueKind::Command ? "'*" : std::to_string(++index) + "'";
            // The closing quote comes from the position. A numbered one gives 'load/1', matched
            // literally; a command name gives 'help/'*, where the star stands outside the quotes
            // and so works as a pattern. The shell takes the first entry that matches, so numbered
            // positionals before the star keep their own entries, while one after it would never
            // be reached.
            out << "        '" << path_key(*command) << "/" << position << ") REPLY='"
                << value_completion(positional) << "' ;;\n";
        }
    }
    // Past the last positional the driver offers the options of the path instead, its parents'
    // included.
    out << "        *) REPLY=@end ;;\n    esac\n}\n\n";

    // The driver is the same for every program; only the names differ.
    std::string driver =
        R"BASH(# A subcommand takes its parents' options too: look them up the path.
@FN@_value_up() {
    local path=$1
    while :; do
        @FN@_value "$path" "$2"
        [[ $REPLY != @unknown ]] && return
        if [[ -z $path ]]; then
            REPLY=@flag
            return
        fi
        if [[ $path == *' '* ]]; then path=${path% *}; else path=''; fi
    done
}

@FN@_options_up() {
    local path=$1 all='' option
    while :; do
        @FN@_options "$path"
        for option in $REPLY; do
            [[ " $all " == *" $option "* ]] || all+=" $option"
        done
        [[ -z $path ]] && break
        if [[ $path == *' '* ]]; then path=${path% *}; else path=''; fi
    done
    REPLY=$all
}

# The folder of the device nodes. A function of its own so that a test can
# point it at a folder it made: nothing can be put into /dev for a test.
@FN@_device_folder() {
    REPLY=/dev
}

# The serial ports there are whose paths begin with $1: the USB ACM ports (a
# Velk device is one), their stable names from udev, and those the package's
# udev rule gives Velk devices (velk/UID).
@FN@_device_nodes() {
    local folder pattern node
    @FN@_device_folder
    folder=$REPLY
    for pattern in 'ttyACM*' 'serial/by-id/*' 'serial/by-path/*' 'velk/*'; do
        while IFS= read -r node; do
            if [[ $node == "$1"* ]]; then printf '%s\n' "$node"; fi
        done < <(compgen -G "$folder/$pattern")
    done
}

# The file names that begin with $2; with an extension $1, only files of that
# kind and the folders that may hold them.
@FN@_files() {
    if [[ -z $1 ]]; then
        compgen -f -- "$2"
        return
    fi
    {
        compgen -d -- "$2"
        compgen -f -X "!*$1" -- "$2"
    } | sort -u
}

# The text the shell word $1 stands for, as far as it is typed: quotes and
# backslashes taken away (a quote still open counts as closed).
@FN@_dequote() {
    local in=$1 out='' quote='' c
    local -i i
    for ((i = 0; i < ${#in}; i++)); do
        c=${in:i:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=''; else out+=$c; fi
        elif [[ $c == "\\" ]]; then
            i+=1
            c=${in:i:1}
            # Between double quotes a backslash escapes only these.
            if [[ $quote == '"' && $c != [\$\`\"\\] ]]; then out+="\\"; fi
            out+=$c
        elif [[ $c == '"' ]]; then
            if [[ $quote == '"' ]]; then quote=''; else quote='"'; fi
        elif [[ $c == "'" && -z $quote ]]; then
            quote="'"
        else
            out+=$c
        fi
    done
    REPLY=$out
}

# The pieces of COMP_WORDS up to the cursor as the shell's words, in `words`.
# Where COMP_WORDBREAKS holds "=" and ":", as it does by default, bash cuts
# "--port=/dev/x", "NAME=FILE" and by-path names ("pci-0000:00:14.0") into
# pieces; those that touch in COMP_LINE are one word again here.
@FN@_words() {
    local line=${COMP_LINE-} piece gap
    local -i i at=0
    words=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        piece=${COMP_WORDS[i]}
        gap=${line:at}
        gap=${gap%%[![:space:]]*}
        if [[ -z $line || ${line:at+${#gap}:${#piece}} != "$piece" ]]; then
            # Not where the line has it: every piece a word from here.
            line=''
            gap=' '
        fi
        at+=${#gap}+${#piece}
        if [[ $i -gt 0 && -z $gap ]] &&
            [[ ( -n $piece && -z ${piece//[=:]/} ) || -z ${COMP_WORDS[i - 1]//[=:]/} ]]; then
            words[-1]+=$piece
        else
            words+=("$piece")
        fi
    done
}

# Offers what a value of kind $1 can be, for the word $2 as typed (after $3,
# the "--option=" it begins with, if any).
@FN@_offer() {
    local kind=$1 text kept piece reply
    local -a found=()
    @FN@_dequote "$2"
    text=$REPLY
    case $kind in
        @path:*)
            compopt -o filenames 2>/dev/null
            mapfile -t found < <(@FN@_files "${kind#@path:}" "$text")
            ;;
        @named:*)
            # NAME=FILE: the file after the first "=", NAME kept as it is.
            if [[ $text == *=* ]]; then
                compopt -o filenames 2>/dev/null
                mapfile -t found < <(@FN@_files "${kind#@named:}" "${text#*=}")
                found=("${found[@]/#/${text%%=*}=}")
            fi
            ;;
        @port)
            # The device nodes there are; a path none of them begins with (a
            # pseudo-terminal, velk_sim's link) as any file name.
            compopt -o filenames 2>/dev/null
            mapfile -t found < <(@FN@_device_nodes "$text")
            if [[ ${#found[@]} -eq 0 ]]; then
                mapfile -t found < <(compgen -f -- "$text")
            fi
            ;;
        @text | @flag | @end) ;;
        *) mapfile -t found < <(compgen -W "$kind" -- "$text") ;;
    esac
    # bash puts a reply in place of the last piece it cut the word into (the
    # text after the last "=" or ":" it cut at): what comes before that piece
    # stays in the line and is left out of the reply.
    piece=${COMP_WORDS[COMP_CWORD]}
    [[ -n $piece && -z ${piece//[=:]/} ]] && piece=''
    @FN@_dequote "$3${2%"$piece"}"
    kept=$REPLY
    @FN@_dequote "$3"
    COMPREPLY=()
    for reply in "${found[@]}"; do
        reply=$REPLY$reply
        COMPREPLY+=("${reply#"$kept"}")
    done
}

@FN@() {
    local REPLY path='' pending='' word cur head=''
    local -a words=() arguments=()
    local -i i positional=0
    COMPREPLY=()
    @FN@_words
    cur=${words[-1]}
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        word=${words[i]}
        if [[ -n $pending ]]; then
            pending=''
            continue
        fi
        case $word in
            -*=*) ;;
            -*)
                @FN@_value_up "$path" "$word"
                [[ $REPLY == @flag ]] || pending=$word
                ;;
            *)
                @FN@_commands "$path"
                if [[ $positional -eq 0 && " $REPLY " == *" $word "* ]]; then
                    path=${path:+$path }$word
                else
                    positional+=1
                    arguments+=("$word")
                fi
                ;;
        esac
    done
    if [[ -n $pending ]]; then
        @FN@_value_up "$path" "$pending"
    elif [[ $cur == -*=* ]]; then
        head=${cur%%=*}=
        @FN@_value_up "$path" "${head%=}"
        cur=${cur#*=}
    elif [[ $cur == -* ]]; then
        @FN@_options_up "$path"
    else
        @FN@_commands "$path"
        if [[ -z $REPLY || $positional -gt 0 ]]; then
            @FN@_positional "$path" $((positional + 1))
            if [[ $REPLY == @end ]]; then
                @FN@_options_up "$path"
            elif [[ $REPLY == @commands ]]; then
                # The commands below those already named: `help param <TAB>`.
                @FN@_commands "${arguments[*]}"
            fi
        fi
    fi
    @FN@_offer "$REPLY" "$cur" "$head"
}
complete -F @FN@ @PROGRAM@
)BASH";
    // The prefix must be the one the lookup functions above were written with, or the driver would
    // call names that do not exist. In a replacement text "$" has a special meaning to
    // regex_replace; the prefix holds only letters, digits and underscores, so it goes in
    // unchanged.
    driver = std::regex_replace(driver, std::regex("@FN@"), fn);
    // The program's real name is used here, not the prefix, since complete binds the driver to the
    // command as typed: "velk-sim" gives "complete -F _velk_sim velk-sim". word() refuses "$", so
    // this replacement is literal too.
    driver = std::regex_replace(driver, std::regex("@PROGRAM@"), word(root.program));
    out << driver;
    return out.str();
}

}  // namespace velk::docgen
