// The desktop application with an emulated Velk Tank attached in-process, and
// a sample firmware file to upload to it: try the whole front end without
// hardware. `--count N` attaches N units (a Tank, a Unit, a Tank, ...), so
// the device chooser can be tried too; `--station` opens the production
// station on them instead, with the sample file chosen.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/front_windows.h"
#include "connect/firmware_file.h"
#include "connect/interfaces/common.h"
#include "connect/logging.h"
#include "sim/device_model.h"
#include "sim/emulated_device.h"

namespace {

constexpr std::size_t SAMPLE_IMAGE_SIZE = 6 * 1024;

// Ctrl+C and a plain kill end the event loop instead of the process, so the
// emulator and the temporary folder are cleaned up on the way out.
int signal_fds[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    // Nothing to do when the write fails: a quit is already pending.
    [[maybe_unused]] const auto written = ::write(signal_fds[0], &byte, 1);
}

// An image that looks like code rather than a fill pattern, the same every run.
velk::Bytes sample_image() {
    velk::Bytes image(SAMPLE_IMAGE_SIZE);
    std::uint32_t state = 0x12345678;
    for (auto& byte : image) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

bool write_file(const QString& path, const velk::Bytes& data) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    const auto size = static_cast<qint64>(data.size());
    return file.write(reinterpret_cast<const char*>(data.data()), size) == size;
}

constexpr int MAX_UNITS = 8;

constexpr const char* USAGE =
    "Usage: velk_demo [--station] [--count N]\n"
    "Starts the Velk desktop program with emulated devices attached and a sample\n"
    "firmware file to upload.\n"
    "  --count N   attach N emulated units, 1 to 8 (default 1): a Velk Tank, a\n"
    "              Velk Unit, a Velk Tank, ...; with two or more the window\n"
    "              shows its device chooser\n"
    "  --station   open the production station on the units instead, the sample\n"
    "              file chosen for every unit and a record file in the temporary\n"
    "              folder\n";

struct DemoArgs {
    int count = 1;
    bool station = false;
};

// The units asked for and the mode; no value (and a message) for anything else.
std::optional<DemoArgs> demo_args(int argc, char** argv) {
    DemoArgs args;
    int& count = args.count;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (arg == "--station") {
            args.station = true;
            continue;
        }
        if (arg == "--count" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.rfind("--count=", 0) == 0) {
            value = arg.substr(std::strlen("--count="));
        } else {
            std::fprintf(stderr, "velk_demo: unknown argument '%s'\n%s", arg.c_str(), USAGE);
            return std::nullopt;
        }
        const bool digits = !value.empty() && value.size() <= 2 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        count = digits ? std::stoi(value) : 0;
        if (count < 1 || count > MAX_UNITS) {
            std::fprintf(stderr, "velk_demo: --count wants a number from 1 to %d, not '%s'\n",
                         MAX_UNITS, value.c_str());
            return std::nullopt;
        }
    }
    return args;
}

// The emulator's fixed UID with the unit's number in its last byte: distinct
// units, the same every run.
velk::Bytes unit_uid(int number) {
    velk::sim::DeviceState state;
    velk::sim::complete_state(state);
    state.uid[velk::sim::UID_SIZE - 1] = static_cast<std::uint8_t>(number);
    return state.uid;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return EXIT_SUCCESS;
        }
    }
    const auto args = demo_args(argc, argv);
    if (!args) {
        return 2;
    }
    const int* const count = &args->count;

    velk::setup_logging({.console = true, .log_file = std::nullopt});
    velk::logger()->info("Started Velk Demo");

    char program_name[] = "velk_demo";
    char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
    int qt_argc = 1;
    QApplication app(qt_argc, qt_argv);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) != 0) {
        std::perror("socketpair");
        return EXIT_FAILURE;
    }
    QSocketNotifier signal_notifier(signal_fds[1], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app,
                     [] { QApplication::quit(); });
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/velk-demo-XXXXXX"));
    if (!folder.isValid()) {
        velk::logger()->error("Cannot create a temporary folder: {}",
                              folder.errorString().toStdString());
        return EXIT_FAILURE;
    }

    const QString firmware_path = folder.filePath(QStringLiteral("sample_firmware.velkf"));
    if (!write_file(firmware_path, velk::pack_firmware(sample_image()))) {
        velk::logger()->error("Cannot write the sample firmware {}", firmware_path.toStdString());
        return EXIT_FAILURE;
    }

    std::vector<std::unique_ptr<velk::sim::EmulatedDevice>> devices;
    std::vector<std::string> links;
    for (int number = 1; number <= *count; ++number) {
        velk::sim::SimOptions options;
        const bool tank = number % 2 == 1;
        options.role = tank ? velk::sim::Role::Tank : velk::sim::Role::Unit;
        options.application = options.role;
        const QString name = tank ? QStringLiteral("velk-tank") : QStringLiteral("velk-unit");
        options.link_path =
            folder.filePath(*count == 1 ? name : name + QStringLiteral("-%1").arg(number))
                .toStdString();
        if (*count > 1) {
            options.uid = unit_uid(number);
        }
        auto& device = devices.emplace_back(std::make_unique<velk::sim::EmulatedDevice>(options));
        device->start();
        links.push_back(device->link_path());
        velk::logger()->info("Emulated {} on {}", velk::sim::role_name(device->role()),
                             device->link_path());
    }
    velk::logger()->info("Sample firmware: {}", firmware_path.toStdString());
    std::printf("Sample firmware to upload: %s\n", qUtf8Printable(firmware_path));
    std::fflush(stdout);

    {
        const QString record_path = folder.filePath(QStringLiteral("station_record.jsonl"));
        velk::FrontWindows::Setup setup;
        setup.serial_class = velk::AdapterKind::PlainSerial;
        setup.candidates = velk::fixed_ports(links);
        setup.make_link = [&links] {
            return std::make_unique<velk::VelkConnect>(velk::AdapterKind::PlainSerial,
                                                       velk::fixed_ports(links));
        };
        setup.record_file = record_path;
        // The file dialogs open beside the sample file.
        setup.start_folder = folder.path();
        setup.title_suffix = QStringLiteral(" (demo)");
        velk::FrontWindows windows(std::move(setup));
        if (args->station) {
            windows.show_station(firmware_path);
            std::printf("Station record: %s\n", qUtf8Printable(record_path));
            std::fflush(stdout);
        } else {
            windows.show_service();
        }
        QApplication::exec();
        // The station's uploads end before the emulated units stop.
    }
    for (auto& device : devices) {
        device->stop();
    }

    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    ::close(signal_fds[0]);
    ::close(signal_fds[1]);
    return 0;
}
