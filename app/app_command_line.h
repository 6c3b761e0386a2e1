// velk_app's command line: which ports the window serves, or the station with
// its firmware and record. Apart from the window (CLI11 alone), so that the
// manual page and the shell completion are written from it too.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace velk {

class AppCommandLine {
public:
    AppCommandLine();

    // Parse with app().parse(...); errors are CLI::ParseError for app().exit().
    CLI::App& app() { return app_; }
    // --port, as given (bare names not yet looked up in /dev).
    const std::vector<std::string>& ports() const { return ports_; }
    // --station was given: open the station rather than the service window.
    bool station() const { return station_option_->count() > 0; }
    const std::string& station_file() const { return station_file_; }
    const std::string& record() const { return record_; }

private:
    CLI::App app_;
    std::vector<std::string> ports_;
    std::string station_file_;
    CLI::Option* station_option_ = nullptr;
    std::string record_;
};

}  // namespace velk
