// A program's command line as plain data, read from its CLI11 object: what the
// manual page and the shell completion are written from.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace velk::docgen {

// What a shell can offer for a value.
enum class ValueKind {
    None,       // a flag: no value
    Path,       // a file or device name (with `extension`: such files, and folders)
    Port,       // a serial port: the device nodes there are, or a path typed
    NamedPath,  // NAME=FILE: a file name after the first '=', as for Path
    Choices,    // one of `choices`
    Command,    // the name of one of the program's commands, one word after another
    Text,       // anything else: nothing to offer
};

struct ArgumentDoc {
    std::vector<std::string> names;  // "-o", "--output"; empty for a positional
    std::string placeholder;         // "FILE", "N"; empty for a flag
    std::string constraint;          // what CLI11 checks: "0..65535", "FLOAT in [0 - 3600]"
    std::vector<std::string> choices;
    std::string default_value;
    std::string description;
    std::vector<std::string> excludes;  // options it cannot be given with
    std::string extension;              // Path, NamedPath: ".velkf", or empty for any file
    bool required = false;
    ValueKind value = ValueKind::None;
};

struct CommandDoc {
    std::string program;            // "velk"
    std::vector<std::string> path;  // {"param", "get"}; empty for the program itself
    std::string description;
    std::vector<ArgumentDoc> positionals;
    std::vector<ArgumentDoc> options;
    std::vector<CommandDoc> subcommands;
    std::string footer;

    // "velk param get"
    std::string full_name() const;
};

// Thrown when the command line holds something the documents cannot express
// faithfully; generating a wrong page silently would defeat their purpose.
struct ModelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

CommandDoc describe(const CLI::App& app);

// Every command below `root`, depth first, in the order they were added.
std::vector<const CommandDoc*> all_subcommands(const CommandDoc& root);

}  // namespace velk::docgen
