#include "service/usage_words.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace velk::command_line {

namespace {

// The chosen commands, the root first.
std::vector<const CLI::App*> chain(const CLI::App& root) {
    std::vector<const CLI::App*> commands{&root};
    while (!commands.back()->get_subcommands().empty()) {
        commands.push_back(commands.back()->get_subcommands().front());
    }
    return commands;
}

// Options of the chosen commands, the deepest command's first: a word is
// checked where it was given before the commands above it.
std::vector<const CLI::Option*> chosen_options(const CLI::App& root) {
    std::vector<const CLI::Option*> options;
    const auto commands = chain(root);
    for (auto at = commands.rbegin(); at != commands.rend(); ++at) {
        for (const CLI::Option* option : (*at)->get_options()) {
            options.push_back(option);
        }
    }
    return options;
}

std::string lowered(std::string text) {
    // Only a capital that starts a word of prose is lowered: "Flash
    // address" but not "MD5 of ..." nor a placeholder such as "N: ...".
    const std::size_t word_end = std::min(text.size(), text.find_first_of(" :"));
    const auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
    if (word_end > 1 && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
        std::all_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(word_end),
                    lower)) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// "SECONDS", without the checks' descriptions the parser adds after a colon.
std::string type_name(const CLI::Option& option) {
    std::string type = option.get_type_name();
    type.resize(std::min(type.size(), type.find(':')));
    return type;
}

// "--output FILE", or "ADDR" for an argument.
std::string label(const CLI::Option& option) {
    if (option.get_positional()) {
        return option.get_name();
    }
    const std::string type = type_name(option);
    return type.empty() ? option.get_name() : option.get_name() + ' ' + type;
}

// What the option is for, from its help: the first clause, lower case.
std::string purpose(const CLI::Option& option) {
    std::string text = option.get_description();
    for (const std::string_view end : {"; ", " (", ", ", ": "}) {
        if (const auto cut = text.find(end); cut != std::string::npos) {
            text.resize(cut);
        }
    }
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? std::string() : ": " + lowered(text);
}

std::string in_command(const std::string& command, const std::string& text) {
    return command.empty() ? text : command + ": " + text;
}

std::string details(const CLI::App& root, const CLI::ParseError& error,
                    const std::string& command) {
    const std::vector<const CLI::Option*> options = chosen_options(root);
    const auto used = [](const CLI::Option* option) { return option->count() > 0; };

    // A word the parser did not take: an option no command has is the fault
    // even where the parser first missed a command or an argument.
    std::string left_over;
    for (const CLI::App* at : chain(root)) {
        for (const std::string& word : at->remaining()) {
            if (!word.empty() &&
                (left_over.empty() || (word.front() == '-' && left_over.front() != '-'))) {
                left_over = word;
            }
        }
    }
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
    const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
    if ((extras || required) && !left_over.empty() && left_over.front() == '-') {
        return in_command(command, fmt::format("unknown option '{}'", left_over));
    }
    if (required) {
        for (const CLI::Option* option : options) {
            if (option->get_required() && !used(option)) {
                return fmt::format("{} needs {}{}", command.empty() ? root.get_name() : command,
                                   label(*option), purpose(*option));
            }
        }
    }
    if (extras && !left_over.empty()) {
        return in_command(command, fmt::format("unexpected argument '{}'", left_over));
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        for (const CLI::Option* option : options) {
            for (const CLI::Option* other : option->get_excludes()) {
                if (used(option) && used(other)) {
                    return fmt::format("{} and {} do not go together: give one of them",
                                       option->get_name(), other->get_name());
                }
            }
        }
    }
    if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
        for (const CLI::Option* option : options) {
            for (const CLI::Option* other : option->get_needs()) {
                if (used(option) && !used(other)) {
                    return in_command(command, fmt::format("{} needs {} as well",
                                                           option->get_name(), label(*other)));
                }
            }
        }
    }
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // The parser names the option that ran out of words first in its
        // text; the option itself is looked up among the ones given.
        for (const CLI::Option* option : options) {
            if (!option->get_positional() && text.rfind(option->get_name() + ':', 0) == 0) {
                return in_command(command, fmt::format("{} needs a value, {}{}", option->get_name(),
                                                       type_name(*option), purpose(*option)));
            }
        }
    }
    // The checks' own words ("--timeout: wants a number of seconds ...")
    // already say what is wanted, of an option that may well be the
    // program's rather than the command's.
    return lowered(text);
}

class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_positional()) {
            return {};
        }
        if (!option->get_option_text().empty() || option->get_type_size() == 0) {
            return CLI::Formatter::make_option_opts(option);
        }
        // The value's name and its default; what the checks accept and
        // which options go together are said in the option's own words.
        std::string text = " " + type_name(*option);
        if (!option->get_default_str().empty()) {
            text += "=" + option->get_default_str();
        }
        if (option->get_expected_max() == CLI::detail::expected_max_vector_size) {
            text += " ...";
        }
        if (option->get_required()) {
            text += " REQUIRED";
        }
        return text;
    }
};

}  // namespace

CLI::Validator one_of(std::vector<std::string> names) {
    // Described as CLI11's own list of choices, which the manual page and
    // the completion read.
    const std::string described = fmt::format("{{{}}}", fmt::join(names, ","));
    return CLI::Validator(
        [names = std::move(names)](const std::string& text) -> std::string {
            if (std::find(names.begin(), names.end(), text) != names.end()) {
                return {};
            }
            return fmt::format("wants one of {}, got '{}'", fmt::join(names, ", "), text);
        },
        described);
}

CLI::Validator in_range(long long low, long long high) {
    return CLI::Validator(
        [low, high](const std::string& text) -> std::string {
            long long value = 0;
            const char* end = text.data() + text.size();
            const auto [ptr, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || error != std::errc() || ptr != end || value < low || value > high) {
                return fmt::format("wants a whole number from {} to {}, got '{}'", low, high, text);
            }
            return {};
        },
        fmt::format("{} to {}", low, high));
}

void tell_refusals_in_usage_words(CLI::App& app) {
    app.failure_message([](const CLI::App* root, const CLI::Error& error) {
        const auto* parse = dynamic_cast<const CLI::ParseError*>(&error);
        return fmt::format("{}: error: {}\n", root->get_name(),
                           parse != nullptr ? usage_words(*root, *parse) : error.what());
    });
}

std::shared_ptr<CLI::Formatter> help_formatter() {
    return std::make_shared<HelpFormatter>();
}

std::string chosen_command(const CLI::App& root) {
    std::string words;
    const auto commands = chain(root);
    for (std::size_t i = 1; i < commands.size(); ++i) {
        words += (words.empty() ? "" : " ") + commands[i]->get_name();
    }
    return words;
}

std::string usage_words(const CLI::App& root, const CLI::ParseError& error) {
    const std::string command = chosen_command(root);
    const std::string help = root.get_name() + (command.empty() ? "" : " " + command) + " --help";
    return fmt::format("{} (see {})", details(root, error, command), help);
}

}  // namespace velk::command_line
