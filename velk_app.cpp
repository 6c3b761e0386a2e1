// Entry point of the desktop application.
//
// Qt finds its platform plugins by itself in the installation it runs with,
// so QT_QPA_PLATFORM_PLUGIN_PATH is left alone: forcing it would break a
// relocated or bundled Qt and override a deliberate setting.
#include <QApplication>
#include <QFileInfo>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/front_windows.h"
#include "connect/logging.h"
#include "service/device_select.h"

namespace {

constexpr const char* LOG_FILE = "velk_app.log";
constexpr const char* STATION_RECORD = "velk_station.jsonl";

// Qt's own command-line options, which the program has always ignored: they
// are dropped (with their values) before the program's own are read, so they
// neither take effect nor count as mistakes.
constexpr std::array<std::string_view, 13> QT_OPTIONS_WITH_VALUE = {
    "platform",    "platformpluginpath", "platformtheme",
    "plugin",      "qmljsdebugger",      "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",
    "display",     "geometry",           "style",
    "stylesheet"};
constexpr std::array<std::string_view, 5> QT_FLAGS = {"reverse", "widgetcount", "nograb", "dograb",
                                                      "sync"};

std::vector<std::string> without_qt_options(int argc, char** argv) {
    std::vector<std::string> kept;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i == 0 || arg.size() < 2 || arg[0] != '-') {
            kept.emplace_back(arg);
            continue;
        }
        std::string_view name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
        const auto equals = name.find('=');
        const bool value_attached = equals != std::string_view::npos;
        name = name.substr(0, equals);
        const auto is = [name](std::string_view option) { return option == name; };
        if (std::any_of(QT_FLAGS.begin(), QT_FLAGS.end(), is)) {
            continue;
        }
        if (std::any_of(QT_OPTIONS_WITH_VALUE.begin(), QT_OPTIONS_WITH_VALUE.end(), is)) {
            if (!value_attached && i + 1 < argc) {
                ++i;
            }
            continue;
        }
        kept.emplace_back(arg);
    }
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    // The command line is read before anything else happens: asking for the
    // usage or the version opens no window and writes no log file.
    CLI::App options(
        "Desktop service tool for Velk devices: finds the device on its USB serial port, shows "
        "its name and versions, resets it, keeps it in its bootloader and uploads firmware.",
        "velk_app");
    std::vector<std::string> ports;
    options
        .add_option("--port", ports,
                    "Serve the device on this serial port instead of searching by USB IDs (a bare "
                    "name such as ttyACM0 is looked up in /dev); more than once for several "
                    "candidate ports, e.g. velk_sim's links")
        ->type_name("PATH")
        ->allow_extra_args(false);
    std::string station_file;
    CLI::Option* station_option =
        options
            .add_option("--station", station_file,
                        "Open the production station instead of the service window, with FILE "
                        "as the firmware for every unit (the set-up can change it before Start)")
            ->type_name("FILE");
    std::string record = STATION_RECORD;
    options
        .add_option("--record", record,
                    "The station's record file, one JSON line appended per unit (default: " +
                        std::string(STATION_RECORD) + " in the current folder)")
        ->type_name("PATH");
    options.set_version_flag("--version", std::string("velk_app ") + VELK_VERSION);
    options.footer(
        "The log goes to standard error and is appended to velk_app.log in the "
        "current folder.");
    std::vector<std::string> arguments = without_qt_options(argc, argv);
    std::reverse(arguments.begin(), arguments.end());
    if (!arguments.empty()) {
        arguments.pop_back();  // the program's name
    }
    try {
        options.parse(arguments);
    } catch (const CLI::ParseError& error) {
        // --help and --version end here with 0; a mistyped command line with
        // the usual usage-error status, as `velk` has it.
        return options.exit(error) == 0 ? 0 : 2;
    }

    // A log file that cannot be opened is reported by the logger itself; the
    // program goes on with the console alone.
    const bool log_file_open =
        velk::setup_logging({.console = true, .log_file = LOG_FILE, .level = spdlog::level::debug});
    velk::logger()->info("Started Velk App");

    // Qt sees only the program's name: Qt's own options are not taken from
    // the command line.
    char program_name[] = "velk_app";
    char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
    int qt_argc = 1;
    QApplication app(qt_argc, qt_argv);

    velk::DeviceChoice choice;
    velk::FrontWindows::Setup setup;
    for (const std::string& port : ports) {
        choice.ports.push_back(velk::port_path(port));
        setup.served_ports << QString::fromStdString(choice.ports.back());
    }
    setup.serial_class = choice.serial_class;
    setup.candidates = velk::candidate_ports(choice);
    if (!ports.empty()) {
        setup.make_link = [choice] {
            return std::make_unique<velk::VelkConnect>(choice.serial_class,
                                                       velk::candidate_ports(choice));
        };
    }
    if (log_file_open) {
        setup.log_file = QFileInfo(QString::fromLatin1(LOG_FILE)).absoluteFilePath();
    }
    setup.record_file = QString::fromStdString(record);
    {
        velk::FrontWindows windows(std::move(setup));
        if (station_option->count() > 0) {
            windows.show_station(QString::fromStdString(station_file));
        } else {
            windows.show_service();
        }
        QApplication::exec();
    }
    return 0;
}
