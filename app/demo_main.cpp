// The desktop application with an emulated Velk Tank attached in-process, and
// a sample firmware file to upload to it: try the whole front end without
// hardware.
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

#include "app/main_window.h"
#include "connect/firmware_file.h"
#include "connect/interfaces/common.h"
#include "connect/logging.h"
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

}  // namespace

int main(int argc, char** argv) {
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

    velk::sim::SimOptions options;
    options.role = velk::sim::Role::Tank;
    options.link_path = folder.filePath(QStringLiteral("velk-tank")).toStdString();
    velk::sim::EmulatedDevice device(options);
    device.start();
    velk::logger()->info("Emulated {} on {}", velk::sim::role_name(device.role()),
                         device.link_path());
    velk::logger()->info("Sample firmware: {}", firmware_path.toStdString());
    std::printf("Sample firmware to upload: %s\n", qUtf8Printable(firmware_path));
    std::fflush(stdout);

    {
        velk::MainWindow window(std::make_unique<velk::VelkConnect>(
            "plain_serial", velk::fixed_ports({device.link_path()})));
        window.setWindowTitle(QStringLiteral("Velk App (demo)"));
        window.show();
        QApplication::exec();
    }
    device.stop();

    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    ::close(signal_fds[0]);
    ::close(signal_fds[1]);
    return 0;
}
