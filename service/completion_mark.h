// What the shell may offer for an argument's value, marked on the CLI11
// option for the completion velk_docgen writes. CLI11 has no type for a file
// or a port, so the mark is a validator that refuses nothing and adds nothing
// to the help: its name alone carries the kind. The programs' own checks of
// such values come after parsing, as before.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace velk::command_line {

struct CompletionMark {
    enum class Kind {
        File,       // a file name: with `extension`, such files and the folders holding them
        Port,       // a serial port's path: the device nodes there are, or any path typed
        NamedFile,  // NAME=FILE: the file after the first '=', as for File
    };
    Kind kind = Kind::File;
    std::string extension;  // ".velkf", or empty for any file
};

namespace completion_mark_detail {

inline constexpr const char* PREFIX = "completes as ";

inline const char* kind_word(CompletionMark::Kind kind) {
    switch (kind) {
        case CompletionMark::Kind::File:
            return "file";
        case CompletionMark::Kind::Port:
            return "port";
        case CompletionMark::Kind::NamedFile:
            return "named-file";
    }
    return "file";
}

}  // namespace completion_mark_detail

// The mark for an option's check(): a value of `kind`; files of that
// `extension` only, if one is given.
inline CLI::Validator completion_mark(CompletionMark::Kind kind,
                                      const std::string& extension = {}) {
    std::string name =
        std::string(completion_mark_detail::PREFIX) + completion_mark_detail::kind_word(kind);
    if (!extension.empty()) {
        name += " " + extension;
    }
    return CLI::Validator([](const std::string&) { return std::string(); }, "", name);
}

// The mark a validator's name carries, or none for any other validator.
inline std::optional<CompletionMark> read_completion_mark(const std::string& validator_name) {
    const std::string prefix = completion_mark_detail::PREFIX;
    if (validator_name.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const std::string rest = validator_name.substr(prefix.size());
    const auto space = rest.find(' ');
    const std::string word = rest.substr(0, space);
    for (const auto kind : {CompletionMark::Kind::File, CompletionMark::Kind::Port,
                            CompletionMark::Kind::NamedFile}) {
        if (word == completion_mark_detail::kind_word(kind)) {
            return CompletionMark{kind, space == std::string::npos ? "" : rest.substr(space + 1)};
        }
    }
    return std::nullopt;
}

}  // namespace velk::command_line
