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

#include "app/app_command_line.h"
#include "app/front_windows.h"
#include "connect/logging.h"
#include "service/device_select.h"

namespace {

constexpr const char* LOG_FILE = "velk_app.log";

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
    velk::AppCommandLine command_line;
    CLI::App& options = command_line.app();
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
    for (const std::string& port : command_line.ports()) {
        choice.ports.push_back(velk::port_path(port));
        setup.served_ports << QString::fromStdString(choice.ports.back());
    }
    setup.serial_class = choice.serial_class;
    setup.candidates = velk::candidate_ports(choice);
    if (!command_line.ports().empty()) {
        setup.make_link = [choice] {
            return std::make_unique<velk::VelkConnect>(choice.serial_class,
                                                       velk::candidate_ports(choice));
        };
    }
    if (log_file_open) {
        setup.log_file = QFileInfo(QString::fromLatin1(LOG_FILE)).absoluteFilePath();
    }
    setup.record_file = QString::fromStdString(command_line.record());
    {
        velk::FrontWindows windows(std::move(setup));
        if (command_line.station()) {
            windows.show_station(QString::fromStdString(command_line.station_file()));
        } else {
            windows.show_service();
        }
        QApplication::exec();
    }
    return 0;
}
