/*
 * Builds the parser in the constructor and binds each value option to a member by reference. A
 * later app().parse(...) writes straight into those members, so the accessors give only the
 * initial values until it has run, and the object must outlive the parse.
 */
#include "app/app_command_line.h"

#include "service/completion_mark.h"
#include "service/usage_words.h"

namespace velk {

namespace {

// Both the initial value of record_ and the name shown in the help, so the two cannot drift apart.
constexpr const char* STATION_RECORD = "velk_station.jsonl";

}  // namespace

AppCommandLine::AppCommandLine()
    : app_(
          "Desktop service tool for Velk devices: finds the device on its USB serial port, "
          "shows its name and versions, resets it, keeps it in its bootloader and uploads "
          "firmware.",
          "velk_app"),
      record_(STATION_RECORD) {
    using Kind = command_line::CompletionMark::Kind;
    // One value per --port: "--port a --port b" gives {a, b}, while in "--port a b" the b is not
    // taken as a second port.
    app_.add_option("--port", ports_,
                    "Serve the device on this serial port instead of searching by USB IDs (a bare "
                    "name such as ttyACM0 is looked up in /dev); more than once for several "
                    "candidate ports, e.g. velk_sim's links")
        ->type_name("PATH")
        ->allow_extra_args(false)
        ->check(command_line::completion_mark(Kind::Port));
    // The option itself is kept because station() counts its occurrences rather than testing the
    // file name.
    station_option_ =
        app_.add_option("--station", station_file_,
                        "Open the production station instead of the service window, with FILE "
                        "as the firmware for every unit (the set-up can change it before Start)")
            ->type_name("FILE")
            ->check(command_line::completion_mark(Kind::File, ".velkf"));
    app_.add_option("--record", record_,
                    "The station's record file, one JSON line appended per unit (default: " +
                        std::string(STATION_RECORD) + " in the current folder)")
        ->type_name("PATH");
    // Makes parse() throw a CLI::ParseError too, which app().exit() prints as the version and
    // turns into exit code 0.
    app_.set_version_flag("--version", std::string("velk_app ") + VELK_VERSION);
    app_.footer(
        "The log goes to standard error and is appended to velk_app.log in the "
        "current folder.");
    // Refused as `velk` refuses a command line, in the same words.
    command_line::tell_refusals_in_usage_words(app_);
}

}  // namespace velk
