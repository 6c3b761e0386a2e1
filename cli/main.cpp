// velk: the command-line face of the Velk service tool.
#include <QCoreApplication>

#include "cli/cli_app.h"

int main(int argc, char** argv) {
    // The serial port and the worker's queued signals need an application object.
    QCoreApplication app(argc, argv);
    return velk::cli::run_cli(argc, argv);
}
