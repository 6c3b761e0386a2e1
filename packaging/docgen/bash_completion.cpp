/*
 * Turns a command tree into the text of a bash script. The tree is flattened with the program
 * itself first, then written out as four shell functions that are plain case tables keyed by
 * command path, and a fixed driver follows that queries those tables when the user presses Tab.
 * The tables answer through the shell variable REPLY, and the driver turns the answer into
 * COMPREPLY. Names, choices and extensions from the tree go through word() on their way into the
 * tables, so one unsuitable name stops the whole script with a ModelError.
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
    // The whole text has to match and "+" needs one character at least, so an empty word is
    // refused as well as "a b", "it's" or "*.txt".
    static const std::regex safe(R"([A-Za-z0-9_.,:+/=%@-]+)");
    if (!std::regex_match(text, safe)) {
        throw ModelError("cannot offer \"" + text + "\" for completion");
    }
    // The result refers to the caller's own string, so it must not be kept longer than that string
    // lives.
    return text;
}

// {"param", "get"} becomes "param get", and the program itself becomes "", the path the driver
// starts from. As word() refuses spaces, a space in a key only ever separates two names; the
// driver relies on this when it cuts at the last space to reach the parent.
std::string path_key(const CommandDoc& command) {
    std::string key;
    for (const auto& part : command.path) {
        key += (key.empty() ? "" : " ") + word(part);
    }
    return key;
}

// The shell splits this list at spaces again, so each item has to be a single word. An empty list
// gives "", which the driver takes as nothing to offer.
std::string words(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        out += (out.empty() ? "" : " ") + word(item);
    }
    return out;
}

// Results that start with "@" are kinds the driver's _offer function handles by name; a list of
// choices is passed to compgen as it is.
std::string value_completion(const ArgumentDoc& argument) {
    switch (argument.value) {
        case ValueKind::None:
            return "@flag";
        case ValueKind::Path:
            // For ".velkf" this gives "@path:.velkf"; the driver strips "@path:" and filters with
            // "!*.velkf", which leaves files with that ending, and adds folders separately.
            return argument.extension.empty() ? std::string("@path")
                                              : "@path:" + word(argument.extension);
        case ValueKind::Command:
            return "@commands";
        case ValueKind::Text:
            return "@text";
        case ValueKind::Choices:
            return words(argument.choices);
    }
    // Reached only when the value is none of the enumerators.
    return "@text";
}

std::string function_prefix(const std::string& program) {
    std::string prefix = "_";
    for (char c : program) {
        // "velk-sim" gives "_velk_sim". The cast is needed because isalnum is undefined for
        // negative char values other than EOF.
        prefix += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return prefix;
}

}  // namespace

// For `velk param get <TAB>` the driver starts at path "", finds "param" among its subcommands,
// then "get" among those of "param", and so looks up positional 1 of "param get". The path stops
// growing at the first word that is no subcommand; from there on words count as positionals.
std::string bash_completion(const CommandDoc& root) {
    // all_subcommands leaves out the root, so it is put in first. The pointers lead into the
    // caller's tree, which must stay unchanged while they are used.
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
        // A command without subcommands gets no row and falls to the empty default, which tells
        // the driver to go on with positionals.
        if (!command->subcommands.empty()) {
            std::vector<std::string> names;
            for (const CommandDoc& sub : command->subcommands) {
                names.push_back(sub.path.back());
            }
            out << "        '" << path_key(*command) << "') REPLY='" << words(names) << "' ;;\n";
        }
    }
    out << "        *) REPLY='' ;;\n    esac\n}\n\n";

    out << "# Options of the command path $1 itself.\n" << fn << "_options() {\n    case $1 in\n";
    // Only the command's own options are listed, short and long names alike; the driver's
    // _options_up adds those of the parents and drops repeats.
    for (const CommandDoc* command : commands) {
        std::vector<std::string> names;
        for (const ArgumentDoc& option : command->options) {
            names.insert(names.end(), option.names.begin(), option.names.end());
        }
        out << "        '" << path_key(*command) << "') REPLY='" << words(names) << "' ;;\n";
    }
    out << "        *) REPLY='' ;;\n    esac\n}\n\n";

    out << "# What the value of option $2 of the command path $1 completes to: @flag\n"
        << "# (no value), @path (file names), @text (nothing to offer) or the choices;\n"
        << "# @unknown when the command itself has no such option.\n"
        << fn << "_value() {\n    case $1/$2 in\n";
    for (const CommandDoc* command : commands) {
        for (const ArgumentDoc& option : command->options) {
            // Each spelling gets a row, so "-o" and "--output" give the same answer. The key is
            // path, slash, name: "param get/--output", or "/--output" for the program itself.
            for (const auto& name : option.names) {
                out << "        '" << path_key(*command) << "/" << word(name) << "') REPLY='"
                    << value_completion(option) << "' ;;\n";
            }
        }
    }
    // @unknown has to differ from @flag: it sends _value_up on to the parent command. If the root
    // does not know the option either, the driver settles on @flag and does not swallow the next
    // word as a value.
    out << "        *) REPLY=@unknown ;;\n    esac\n}\n\n";

    out << "# What positional argument $2 (from 1) of the command path $1 completes to,\n"
        << "# as for option values; @end past the last one.\n"
        << fn << "_positional() {\n    case $1/$2 in\n";
    for (const CommandDoc* command : commands) {
        // Incremented before use, so the first positional is 1, matching the driver's
        // $((positional + 1)).
        int index = 0;
        for (const ArgumentDoc& positional : command->positionals) {
            // Command names go on word after word (`help param get`): every
            // position from this one.
            const std::string position =
                positional.value == ValueKind::Command ? "'*" : std::to_string(++index) + "'";
            // The position carries the closing quote, so that the star can stand outside it:
            // 'help/'* matches help/1, help/2 and so on, while 'help/2' matches one position. Case
            // takes the first match, so positionals listed before a command name keep their own
            // rows.
            out << "        '" << path_key(*command) << "/" << position << ") REPLY='"
                << value_completion(positional) << "' ;;\n";
        }
    }
    // After the last positional the driver offers options instead.
    out << "        *) REPLY=@end ;;\n    esac\n}\n\n";

    // The driver is the same for every program; only the names differ.
    std::string driver = R"(# A subcommand takes its parents' options too: look them up the path.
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

# Offers what a value of kind $1 can be, for the word $2.
@FN@_offer() {
    case $1 in
        @path)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$2")
            ;;
        @path:*)
            # Files of that kind, and the folders that may hold them.
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <({
                compgen -d -- "$2"
                compgen -f -X "!*${1#@path:}" -- "$2"
            } | sort -u)
            ;;
        @text | @flag | @end) COMPREPLY=() ;;
        *) mapfile -t COMPREPLY < <(compgen -W "$1" -- "$2") ;;
    esac
}

@FN@() {
    local REPLY cur=${COMP_WORDS[COMP_CWORD]} path='' pending='' word
    local -a arguments=()
    local -i i positional=0
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $pending ]]; then
            # "--opt=value" splits into three words where "=" breaks words.
            [[ $word == = ]] || pending=''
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
        [[ $cur == = ]] && cur=''
        @FN@_value_up "$path" "$pending"
        @FN@_offer "$REPLY" "$cur"
        return
    fi
    if [[ $cur == -* ]]; then
        @FN@_options_up "$path"
        @FN@_offer "$REPLY" "$cur"
        return
    fi
    @FN@_commands "$path"
    if [[ -n $REPLY && $positional -eq 0 ]]; then
        @FN@_offer "$REPLY" "$cur"
        return
    fi
    @FN@_positional "$path" $((positional + 1))
    if [[ $REPLY == @end ]]; then
        @FN@_options_up "$path"
    elif [[ $REPLY == @commands ]]; then
        # The commands below those already named: `help param <TAB>`.
        @FN@_commands "${arguments[*]}"
    fi
    @FN@_offer "$REPLY" "$cur"
}
complete -F @FN@ @PROGRAM@
)";
    // "$" is special in the replacement text of regex_replace. The prefix holds only letters,
    // digits and underscores, and word() refuses "$", so both are inserted literally; the dollars
    // of the driver itself are in the searched text and stay as they are.
    driver = std::regex_replace(driver, std::regex("@FN@"), fn);
    driver = std::regex_replace(driver, std::regex("@PROGRAM@"), word(root.program));
    out << driver;
    return out.str();
}

}  // namespace velk::docgen
