// velk_docgen: writes the manual pages and the bash completion of the
// installed programs at build time, from the same CLI11 objects the programs
// parse their arguments with, so the documents cannot drift from them.
//
//   velk_docgen man PROGRAM TEMPLATE OUTPUT     PROGRAM: velk, velk_sim, velk_app
//   velk_docgen completion PROGRAM OUTPUT       PROGRAM: velk, velk_sim, velk_app
//
// The page's date is SOURCE_DATE_EPOCH's when that is set (reproducible
// builds), else today's.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "app/app_command_line.h"
#include "cli/cli_app.h"
#include "cli/version.h"
#include "packaging/docgen/bash_completion.h"
#include "packaging/docgen/command_model.h"
#include "packaging/docgen/man_page.h"
#include "sim/sim_command_line.h"

namespace {

using velk::docgen::CommandDoc;

// The command line of PROGRAM.
CommandDoc command_line_of(const std::string& program) {
    if (program == "velk") {
        std::optional<CommandDoc> doc;
        velk::cli::visit_command_line(
            [&doc](const CLI::App& app) { doc = velk::docgen::describe(app); });
        return doc.value();
    }
    if (program == "velk_sim") {
        velk::sim::SimCommandLine command_line;
        return velk::docgen::describe(command_line.app());
    }
    if (program == "velk_app") {
        velk::AppCommandLine command_line;
        return velk::docgen::describe(command_line.app());
    }
    throw std::invalid_argument("unknown program: " + program);
}

std::string page_date() {
    std::time_t when = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        when = static_cast<std::time_t>(std::stoll(epoch));
    }
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written beside the target and renamed over it, so a failed run never
// leaves half a file for the next build step to take as finished.
void write_file(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::remove(partial.c_str());
            throw std::runtime_error("cannot write " + partial);
        }
    }
    std::filesystem::rename(partial, path);
}

// Every page ends by pointing to the guides, which say at length what a
// page can only list. The package puts them there whatever prefix the build
// tree was configured with.
const char* const GUIDES_PARAGRAPH =
    ".PP\n"
    "The guides, by task (the service window, the command line, the production\n"
    "station, Python) and for reference (exit codes, the \\fB\\-\\-json\\fR output,\n"
    "the record line, the firmware file), come with the Debian package in\n"
    ".IR /usr/share/doc/velk/ ;\n"
    "start with\n"
    ".IR /usr/share/doc/velk/README.md .\n";

int usage() {
    std::cerr << "usage: velk_docgen man PROGRAM TEMPLATE OUTPUT\n"
                 "       velk_docgen completion PROGRAM OUTPUT\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "man") {
            auto blocks = velk::docgen::command_blocks(command_line_of(args[1]));
            blocks["GUIDES"] = GUIDES_PARAGRAPH;
            const std::map<std::string, std::string> inline_values{
                {"VERSION", velk::cli::version_text()}, {"DATE", page_date()}};
            write_file(args[3], velk::docgen::fill_page(read_file(args[2]), blocks, inline_values));
            return 0;
        }
        if (args.size() == 3 && args[0] == "completion") {
            write_file(args[2], velk::docgen::bash_completion(command_line_of(args[1])));
            return 0;
        }
    } catch (const std::exception& error) {
        std::cerr << "velk_docgen: " << error.what() << "\n";
        return 1;
    }
    return usage();
}
