#include "packaging/docgen/command_model.h"

#include <CLI/CLI.hpp>

#include <array>
#include <optional>
#include <stdexcept>

#include "service/completion_mark.h"

namespace velk::docgen {

namespace {

// Placeholders that name a file, for an argument without a completion mark.
// CLI11 knows no such type, so the command line's own metavariables are the
// contract: an argument shown as FILE, IMAGE or PATH in the help takes a file
// name.
constexpr std::array PATH_PLACEHOLDERS{"FILE", "IMAGE", "PATH"};

bool is_path_placeholder(const std::string& placeholder) {
    for (const char* name : PATH_PLACEHOLDERS) {
        if (placeholder == name) {
            return true;
        }
    }
    return false;
}

// A positional shown as COMMAND takes the program's command names (`velk
// help COMMAND...`).
constexpr const char* COMMAND_PLACEHOLDER = "COMMAND";

// The completion mark among the option's validators (service/completion_mark.h),
// if any. CLI11 looks its validators up only through a non-const option; the
// option itself is not changed.
std::optional<command_line::CompletionMark> mark_of(const CLI::Option& option) {
    for (int index = 0;; ++index) {
        const CLI::Validator* validator = nullptr;
        try {
            validator = const_cast<CLI::Option&>(option).get_validator(index);
        } catch (const CLI::OptionNotFound&) {
            return std::nullopt;
        }
        if (auto mark = command_line::read_completion_mark(validator->get_name())) {
            return mark;
        }
    }
}

ValueKind value_kind(command_line::CompletionMark::Kind kind) {
    switch (kind) {
        case command_line::CompletionMark::Kind::File:
            return ValueKind::Path;
        case command_line::CompletionMark::Kind::Port:
            return ValueKind::Port;
        case command_line::CompletionMark::Kind::NamedFile:
            return ValueKind::NamedPath;
    }
    return ValueKind::Path;
}

// CLI::IsMember describes itself as "{a,b,c}".
std::vector<std::string> parse_choices(const std::string& constraint) {
    if (constraint.size() < 2 || constraint.front() != '{' || constraint.back() != '}') {
        return {};
    }
    std::vector<std::string> choices;
    std::string current;
    for (char c : constraint.substr(1, constraint.size() - 2)) {
        if (c == ',') {
            choices.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    choices.push_back(current);
    return choices;
}

ArgumentDoc describe_option(const CLI::Option& option) {
    ArgumentDoc doc;
    doc.description = option.get_description();
    doc.required = option.get_required();
    const bool positional = option.get_positional();
    if (!positional) {
        for (const auto& name : option.get_snames()) {
            doc.names.push_back("-" + name);
        }
        for (const auto& name : option.get_lnames()) {
            doc.names.push_back("--" + name);
        }
        if (doc.names.empty()) {
            throw ModelError("option without a name: " + option.get_name());
        }
    }
    for (const CLI::Option* other : option.get_excludes()) {
        doc.excludes.push_back(other->get_name());
    }

    // A flag takes no value: CLI11 says so by expecting none of it (its
    // type size may still be 1).
    if (option.get_type_size_max() == 0 || option.get_expected_max() == 0) {
        doc.value = ValueKind::None;
        return doc;
    }
    // "SECONDS:FLOAT in [0 - 3600]": the placeholder, then what the
    // validators accept.
    const std::string type = option.get_type_name();
    const auto colon = type.find(':');
    doc.placeholder = type.substr(0, colon);
    if (colon != std::string::npos) {
        doc.constraint = type.substr(colon + 1);
    }
    if (positional) {
        // The help shows a positional by its name, its type after it.
        doc.placeholder = option.get_name(true);
    }
    doc.default_value = option.get_default_str();
    doc.choices = parse_choices(doc.constraint);
    if (!doc.choices.empty()) {
        doc.value = ValueKind::Choices;
    } else if (const auto mark = mark_of(option)) {
        doc.value = value_kind(mark->kind);
        doc.extension = mark->extension;
    } else if (is_path_placeholder(doc.placeholder)) {
        doc.value = ValueKind::Path;
    } else if (positional && doc.placeholder == COMMAND_PLACEHOLDER) {
        doc.value = ValueKind::Command;
    } else {
        doc.value = ValueKind::Text;
    }
    return doc;
}

CommandDoc describe_command(const CLI::App& app, const std::string& program,
                            std::vector<std::string> path) {
    CommandDoc doc;
    doc.program = program;
    doc.path = std::move(path);
    doc.description = app.get_description();
    doc.footer = app.get_footer();
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty()) {
            continue;  // hidden
        }
        ArgumentDoc argument = describe_option(*option);
        (option->get_positional() ? doc.positionals : doc.options).push_back(std::move(argument));
    }
    // Nameless subcommands are CLI11's option groups, not commands.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name().empty()) {
            throw ModelError("option groups are not supported: " + sub->get_group());
        }
        std::vector<std::string> sub_path = doc.path;
        sub_path.push_back(sub->get_name());
        doc.subcommands.push_back(describe_command(*sub, program, std::move(sub_path)));
    }
    return doc;
}

void collect(const CommandDoc& command, std::vector<const CommandDoc*>& out) {
    for (const CommandDoc& sub : command.subcommands) {
        out.push_back(&sub);
        collect(sub, out);
    }
}

}  // namespace

std::string CommandDoc::full_name() const {
    std::string name = program;
    for (const auto& word : path) {
        name += " " + word;
    }
    return name;
}

CommandDoc describe(const CLI::App& app) {
    if (app.get_name().empty()) {
        throw ModelError("the program has no name");
    }
    return describe_command(app, app.get_name(), {});
}

std::vector<const CommandDoc*> all_subcommands(const CommandDoc& root) {
    std::vector<const CommandDoc*> out;
    collect(root, out);
    return out;
}

}  // namespace velk::docgen
