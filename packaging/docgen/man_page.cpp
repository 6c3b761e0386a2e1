/*
 * Turns a command model into blocks of roff text and puts them in place of the markers in a
 * hand-written page. command_blocks() builds a map from marker name to finished markup.
 * fill_page() then takes that map, to which the caller may add entries of its own, and copies the
 * page line by line. The helpers between them take raw model text and escape it themselves, except
 * unbroken_names(), which expects text already escaped. Page and map must agree both ways: an
 * unknown marker and an unused entry each throw ModelError.
 */
#include "packaging/docgen/man_page.h"

#include <algorithm>
#include <cctype>

#include <regex>
#include <set>
#include <sstream>

namespace velk::docgen {

namespace {

// Tells an option's dash or a lone minus from a hyphen inside a word by the character before it.
// In "(--json" the first dash follows '(' and the second follows a dash, so both count; the one in
// "read-only" follows a letter and does not.
bool starts_option(const std::string& text, std::size_t i) {
    if (i == 0) {
        return true;
    }
    const char before = text[i - 1];
    return before == ' ' || before == '(' || before == '[' || before == '-' || before == '"' ||
           before == '\'';
}

// Names and placeholders are never hyphenated (\%): a broken "plain_serial"
// reads as two words.
std::string bold(const std::string& text) {
    // Takes raw text: a string escaped beforehand would have its backslashes escaped a second time
    // and printed.
    return "\\fB\\%" + roff_escape(text) + "\\fR";
}

std::string italic(const std::string& text) {
    return "\\fI\\%" + roff_escape(text) + "\\fR";
}

// A file name, an option or a program's name in running text is not
// hyphenated either: "velk_sta-tion.jsonl" at a line's end reads as two
// words. Such a word holds '_', '/', an option's dash or a dot inside it.
std::string unbroken_names(const std::string& escaped) {
    std::string out;
    std::size_t start = 0;
    while (start < escaped.size()) {
        // find() gives npos for the last word, and min() turns that into the end of the text.
        const std::size_t end = std::min(escaped.size(), escaped.find(' ', start));
        const std::string word = escaped.substr(start, end - start);
        const std::size_t dot = word.find('.');
        // The option test looks for the escaped dash, which is why escaping has to come first. A
        // dot counts only with something before it and a letter or digit after it: "station.jsonl"
        // is a name, "page." at a sentence's end is not.
        const bool name = word.find_first_of("_/") != std::string::npos ||
                          word.find("\\-") != std::string::npos ||
                          (dot != std::string::npos && dot > 0 && dot + 1 < word.size() &&
                           std::isalnum(static_cast<unsigned char>(word[dot + 1])) != 0);
        out += (name ? "\\%" : "") + word;
        if (end < escaped.size()) {
            out += ' ';
        }
        // Of two spaces in a row the second yields an empty word, which adds just its space, so
        // the spacing survives.
        start = end + 1;
    }
    return out;
}

// The help's phrases carry no final stop; the page's sentences do.
std::string sentence(const std::string& text) {
    std::string out = unbroken_names(roff_escape(text));
    // An empty description stays empty instead of becoming a lone stop.
    if (!out.empty() && out.back() != '.') {
        out += '.';
    }
    return out;
}

std::string join(const std::vector<std::string>& items, const std::string& separator,
                 std::string (*format)(const std::string&)) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += format(item);
    }
    return out;
}

bool is_help(const ArgumentDoc& option) {
    for (const auto& name : option.names) {
        if (name == "--help") {
            return true;
        }
    }
    return false;
}

// One tagged paragraph: the option's names and placeholder, then what it
// does, what it accepts and its default.
std::string argument_entry(const ArgumentDoc& argument) {
    std::ostringstream out;
    // .TP takes the next line as the tag and what follows as the indented text, so the line break
    // before the description is what separates the two.
    out << ".TP\n";
    if (argument.names.empty()) {
        out << italic(argument.placeholder);
    } else {
        out << join(argument.names, ", ", bold);
        if (!argument.placeholder.empty()) {
            out << " " << italic(argument.placeholder);
        }
    }
    out << "\n" << sentence(argument.description);
    // The choices were parsed out of the constraint, as "{a,b}", so printing both would say the
    // same thing twice.
    if (!argument.choices.empty()) {
        out << " One of: " << join(argument.choices, ", ", bold) << ".";
    } else if (!argument.constraint.empty()) {
        out << " Accepts " << roff_escape(argument.constraint) << ".";
    }
    if (argument.value != ValueKind::None && !argument.default_value.empty()) {
        out << " Default: " << bold(argument.default_value) << ".";
    }
    // A positional gets no such note; usage() shows an optional one in brackets instead.
    if (argument.required && !argument.names.empty()) {
        out << " Required.";
    }
    if (!argument.excludes.empty()) {
        out << " Not together with " << join(argument.excludes, ", ", bold) << ".";
    }
    out << "\n";
    return out.str();
}

// "velk [OPTIONS] COMMAND", "velk param set [OPTIONS] N VALUE".
std::string usage(const CommandDoc& command, bool with_help) {
    std::string out = bold(command.full_name());
    for (const ArgumentDoc& option : command.options) {
        if (option.required) {
            // describe_option() lists short names before long ones, so back() picks "--port" from
            // "-p", "--port".
            out += " " + bold(option.names.back());
            if (!option.placeholder.empty()) {
                out += " " + italic(option.placeholder);
            }
        }
    }
    bool optional_options = false;
    for (const ArgumentDoc& option : command.options) {
        // Without with_help, a command whose sole optional option is --help shows no [OPTIONS],
        // matching commands_block(), which leaves that entry out.
        optional_options |= !option.required && (with_help || !is_help(option));
    }
    if (optional_options) {
        out += " [" + italic("OPTIONS") + "]";
    }
    for (const ArgumentDoc& positional : command.positionals) {
        const std::string name = italic(positional.placeholder);
        out += " " + (positional.required ? name : "[" + name + "]");
    }
    if (!command.subcommands.empty()) {
        out += " " + italic("COMMAND") + " [" + italic("ARGUMENTS") + "]";
    }
    return out;
}

std::string options_block(const CommandDoc& command) {
    std::string out;
    for (const ArgumentDoc& option : command.options) {
        out += argument_entry(option);
    }
    return out;
}

std::string commands_block(const CommandDoc& root) {
    std::ostringstream out;
    bool first = true;
    for (const CommandDoc* command : all_subcommands(root)) {
        if (!first) {
            out << ".PP\n";
        }
        first = false;
        // The usage holds spaces, so it is quoted to stay one argument of .SS; roff_escape()
        // leaves no bare quote in the names that could end it early.
        out << ".SS \"" << usage(*command, false) << "\"\n"
            << sentence(command->description) << "\n";
        if (!command->subcommands.empty()) {
            std::vector<std::string> names;
            for (const CommandDoc& sub : command->subcommands) {
                // The last word of the path is the subcommand's own name: "get" for {"param",
                // "get"}.
                names.push_back(sub.path.back());
            }
            out << "Commands: " << join(names, ", ", bold) << ".\n";
        }
        for (const ArgumentDoc& positional : command->positionals) {
            out << argument_entry(positional);
        }
        for (const ArgumentDoc& option : command->options) {
            if (!is_help(option)) {
                out << argument_entry(option);
            }
        }
    }
    return out.str();
}

// The rows of the footer's table under `heading`, each a tagged paragraph:
// the `row` pattern's first group is the tag, set in bold, the second its
// text. The table ends at the first line that is no row.
std::string footer_table(const std::string& footer, const std::string& heading,
                         const std::regex& row) {
    std::istringstream lines(footer);
    std::ostringstream out;
    bool inside = false;
    int rows = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // The heading must be the whole line, and its rows must follow directly, since a blank
        // line already ends the table.
        if (line == heading) {
            inside = true;
        } else if (inside && std::regex_match(line, match, row)) {
            out << ".TP\n" << bold(match[1]) << "\n" << sentence(match[2]) << "\n";
            ++rows;
        } else {
            inside = false;
        }
    }
    if (rows == 0) {
        throw ModelError("the help's footer has no \"" + heading + "\" table");
    }
    return out.str();
}

const char* const EXIT_CODES_HEADING = "Exit codes:";
const char* const OUTPUT_HEADING = "Standard output:";

}  // namespace

std::string roff_escape(const std::string& text) {
    std::string out;
    // Reads the source text once and appends to a separate string, so backslashes added here are
    // not escaped again. "-p 0 - 9" becomes "\-p 0 \- 9".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            out += "\\e";
        } else if (c == '"') {
            out += "\\(dq";  // safe inside a quoted macro argument too
        } else if (c == '-' && starts_option(text, i)) {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A line starting with '.' or an apostrophe would be taken as a request and not printed; the
    // zero-width \& in front prevents that.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

std::map<std::string, std::string> command_blocks(const CommandDoc& command) {
    std::map<std::string, std::string> blocks{
        {"SYNOPSIS", usage(command, true) + "\n"},
        {"DESCRIPTION", sentence(command.description) + "\n"},
        {"OPTIONS", options_block(command)},
    };
    if (!command.subcommands.empty()) {
        blocks["COMMANDS"] = commands_block(command);
    }
    // "  0  success"
    static const std::regex code_row(R"(^\s+(\d+)\s+(\S.*)$)");
    // "  port PATH link LINK  the device is up": the tag ends at two spaces.
    static const std::regex line_row(R"(^  (\S+(?: \S+)*)  +(\S.*)$)");
    // Without the heading the entry is left out, so a page that holds the marker makes fill_page()
    // throw; a heading without rows throws in footer_table().
    if (command.footer.find(EXIT_CODES_HEADING) != std::string::npos) {
        blocks["EXIT_STATUS"] = footer_table(command.footer, EXIT_CODES_HEADING, code_row);
    }
    if (command.footer.find(OUTPUT_HEADING) != std::string::npos) {
        blocks["OUTPUT"] = footer_table(command.footer, OUTPUT_HEADING, line_row);
    }
    return blocks;
}

std::string fill_page(const std::string& page, const std::map<std::string, std::string>& blocks,
                      const std::map<std::string, std::string>& inline_values) {
    static const std::regex marker(R"(@([A-Z_]+)@)");
    static const std::regex block_line(R"(^@([A-Z_]+)@$)");
    std::set<std::string> used;
    std::istringstream lines(page);
    std::ostringstream out;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // Tested first, so a marker alone on its line is looked up in the blocks even if
        // inline_values has that name.
        if (std::regex_match(line, match, block_line)) {
            const auto block = blocks.find(match[1]);
            if (block == blocks.end()) {
                throw ModelError("nothing generated for the block @" + match[1].str() + "@");
            }
            used.insert(block->first);
            // No line break is added: a block brings its own, and an empty one leaves no blank
            // line, which an options list without options relies on.
            out << block->second;
            continue;
        }
        std::string filled;
        auto rest = line.cbegin();
        for (std::sregex_iterator it(line.cbegin(), line.cend(), marker), end; it != end; ++it) {
            const auto value = inline_values.find((*it)[1]);
            if (value == inline_values.end()) {
                throw ModelError("no value for @" + (*it)[1].str() + "@");
            }
            used.insert(value->first);
            // Copies the text between the previous marker and this one; `rest` then moves past the
            // marker. The value goes in unescaped and is not searched for further markers.
            filled.append(rest, (*it)[0].first);
            filled += value->second;
            rest = (*it)[0].second;
        }
        filled.append(rest, line.cend());
        out << filled << "\n";
    }
    for (const auto* values : {&blocks, &inline_values}) {
        for (const auto& [name, text] : *values) {
            if (used.count(name) == 0) {
                throw ModelError("the page does not show @" + name + "@");
            }
        }
    }
    return out.str();
}

}  // namespace velk::docgen
