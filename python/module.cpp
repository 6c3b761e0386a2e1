// `import velk`: the library and the window's firmware upload for scripts,
// with Python types at the boundary (bytes, tuples, floats, paths) and the
// failure kinds as exception classes. This file holds what needs no device:
// the port list, firmware files, the log level, and the module itself.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/devices.h"
#include "connect/failure.h"
#include "connect/firmware_file.h"
#include "connect/interfaces/adapters.h"
#include "connect/logging.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/errors.h"
#include "service/device_select.h"
#include "service/timing.h"

namespace py = pybind11;

namespace velk::python {

namespace {

constexpr double MAX_TIMEOUT_SECONDS = 3600;

struct Port {
    std::string path;
    std::string description;
    std::string manufacturer;
    std::string serial_number;
    std::string location;
    std::optional<int> vid;
    std::optional<int> pid;
    bool is_velk = false;
};

struct FirmwareInfo {
    std::string path;
    std::size_t file_size = 0;
    std::uint32_t firmware_size = 0;
    std::string md5;        // the header's digest
    std::string image_md5;  // of the image's first firmware_size bytes
    std::size_t image_size = 0;
    std::size_t blocks = 0;
    std::optional<std::string> defect;
};

std::string port_repr(const Port& port) {
    std::string text = "<velk.Port " + port.path;
    if (port.vid && port.pid) {
        text += fmt::format(" {:04x}:{:04x}", *port.vid, *port.pid);
    }
    if (!port.serial_number.empty()) {
        text += " serial " + port.serial_number;
    }
    return text + (port.is_velk ? " velk>" : ">");
}

void bind_types(py::module_& m) {
    py::class_<Port>(m, "Port", "A serial port as the platform lists it.")
        .def_readonly("path", &Port::path, "Device path, e.g. /dev/ttyACM0.")
        .def_readonly("description", &Port::description)
        .def_readonly("manufacturer", &Port::manufacturer)
        .def_readonly("serial_number", &Port::serial_number, "USB serial number ('' if none).")
        .def_readonly("location", &Port::location, "USB bus location ('' if unknown).")
        .def_readonly("vid", &Port::vid, "USB vendor ID, or None.")
        .def_readonly("pid", &Port::pid, "USB product ID, or None.")
        .def_readonly("is_velk", &Port::is_velk, "Whether it has the Velk USB IDs 0483:5740.")
        .def("__repr__", &port_repr);

    py::class_<FirmwareInfo>(m, "FirmwareInfo",
                             "A firmware file (.velkf) as inspect() found it: header, image "
                             "and verdict.")
        .def_readonly("path", &FirmwareInfo::path)
        .def_readonly("file_size", &FirmwareInfo::file_size, "Bytes in the file, header included.")
        .def_readonly("firmware_size", &FirmwareInfo::firmware_size,
                      "The header's size field: bytes the device digests for the check.")
        .def_readonly("md5", &FirmwareInfo::md5, "The header's digest, lowercase hex.")
        .def_readonly("image_md5", &FirmwareInfo::image_md5,
                      "MD5 of the image's first firmware_size bytes, lowercase hex.")
        .def_readonly("image_size", &FirmwareInfo::image_size)
        .def_readonly("blocks", &FirmwareInfo::blocks, "16-byte blocks the upload writes.")
        .def_readonly("defect", &FirmwareInfo::defect,
                      "Why the file must not be uploaded, or None for a good file.")
        .def_property_readonly(
            "ok", [](const FirmwareInfo& info) { return !info.defect; },
            "Whether the file is fit to upload.")
        .def("__repr__", [](const FirmwareInfo& info) {
            return fmt::format("<velk.FirmwareInfo {} {} blocks md5 {} {}>", info.path, info.blocks,
                               info.md5, info.defect ? *info.defect : "ok");
        });
}

std::unique_ptr<Device> connect(const std::optional<std::filesystem::path>& port,
                                const std::optional<std::string>& serial, double timeout,
                                const std::string& adapter) {
    if (port && serial) {
        throw VelkFailure(FailureKind::Usage, "give port or serial, not both");
    }
    if (!(timeout >= 0 && timeout <= MAX_TIMEOUT_SECONDS)) {
        throw VelkFailure(FailureKind::Usage,
                          fmt::format("timeout must be 0 to {} seconds", MAX_TIMEOUT_SECONDS));
    }
    // An unknown adapter is named now, not after waiting for a device.
    const AdapterKind kind = require_adapter_kind(adapter);
    velk::LinkOptions options;
    options.choice.serial_class = kind;
    if (port) {
        options.choice.ports = {velk::port_path(port->string())};
    }
    options.choice.serial = serial;
    options.choice.timeout = std::chrono::milliseconds(std::llround(timeout * 1000.0));
    return open_device(std::move(options));
}

py::list ports(bool all, const std::string& adapter) {
    const AdapterKind kind = require_adapter_kind(adapter);
    std::vector<PortInfo> listed;
    {
        py::gil_scoped_release release;
        listed = velk::platform_ports(kind)();
    }
    py::list found;
    for (const PortInfo& info : listed) {
        const bool velk = is_velk_port(info);
        if (!all && !velk) {
            continue;
        }
        const PortObject& port = info.port_obj;
        found.append(Port{port.path, port.description, port.manufacturer, port.serial_number,
                          port.location, info.vid, info.pid, velk});
    }
    return found;
}

FirmwareInfo inspect(const std::filesystem::path& path) {
    const FirmwareInspection inspection = [&] {
        py::gil_scoped_release release;
        return inspect_firmware_file(path.string());
    }();
    const FirmwareFile& file = inspection.file;
    return FirmwareInfo{file.path,
                        file.file_size,
                        file.firmware_size,
                        to_hex(file.md5),
                        to_hex(inspection.image_digest),
                        file.image_size(),
                        file.blocks(),
                        inspection.defect};
}

void set_log_level(const std::string& level) {
    const auto parsed = spdlog::level::from_str(level);
    if (parsed == spdlog::level::off && level != "off") {
        throw VelkFailure(FailureKind::Usage,
                          "log level must be one of trace, debug, info, warning, error, "
                          "critical, off; not " +
                              level);
    }
    logger()->set_level(parsed);
}

}  // namespace

}  // namespace velk::python

PYBIND11_MODULE(velk, m) {
    using namespace velk;
    using namespace velk::python;
    m.doc() =
        "Velk devices from Python: the service tool's library and its firmware upload.\n\n"
        "    import velk\n"
        "    with velk.connect() as dev:              # the one Velk device attached\n"
        "        print(dev.name, dev.uid_hex, dev.software_version)\n"
        "        assert 3.3 <= dev.get_voltage_battery() <= 4.2\n"
        "        dev.flash('app.velkf', progress=lambda stage, percent: None)\n\n"
        "connect() finds a device as `velk` does: by its USB IDs 0483:5740, or by port= "
        "or serial=, waiting up to timeout seconds. Failures raise one class per kind, all "
        "under velk.Error (velk.NoReply, velk.DeviceRefused with .code, ...). Every exchange "
        "and upload runs with the GIL released.\n\n"
        "The serial port and the upload need a QCoreApplication in the process: the module "
        "creates one the first time a device is opened, unless the process (a Qt program) "
        "has its own, and keeps it until the process ends.\n\n"
        "The library logs warnings and errors to standard error; set_log_level() changes "
        "that.";
    m.attr("__version__") = VELK_VERSION;
    m.attr("DEVICE_BOOTLOADER") = std::string(DEVICE_BOOTLOADER);
    m.attr("DEVICE_TANK") = std::string(DEVICE_TANK);
    m.attr("DEVICE_UNIT") = std::string(DEVICE_UNIT);
    m.attr("VID") = VelkConnect::VELK_VID;
    m.attr("PID") = VelkConnect::VELK_PID;

    // A script's standard error is its own: only what needs attention.
    logger()->set_level(spdlog::level::warn);

    register_errors(m);
    bind_types(m);
    bind_device(m);

    m.def("connect", &connect, py::arg("port") = py::none(), py::arg("serial") = py::none(),
          py::arg("timeout") = std::chrono::duration<double>(timing::DEVICE_TIMEOUT).count(),
          py::arg("adapter") = std::string(adapter_kind_name(AdapterKind::PlainSerial)),
          "Finds a Velk device and opens it; returns a Device.\n\n"
          "Without port and serial: the one port with the Velk USB IDs (several raise "
          "velk.UsageError listing them). port: that path, without a USB-ID search (a stable "
          "/dev/serial/by-id/... name survives the re-enumeration after a reset; a bare "
          "name means /dev/NAME). serial: the device with that USB serial number. Waits up "
          "to timeout seconds for it to appear (velk.NoDevice) and answer (velk.NoReply). "
          "adapter: 'plain_serial' or 'qt_serial'.");
    m.def("ports", &ports, py::arg("all") = false,
          py::arg("adapter") = std::string(adapter_kind_name(AdapterKind::PlainSerial)),
          "The serial ports with the Velk USB IDs (every serial port with all=True), as "
          "Port objects; no device is opened.");
    m.def(
        "pack",
        [](const py::buffer& image) {
            const Bytes raw = from_buffer(image);
            return to_python(pack_firmware(raw));
        },
        py::arg("image"),
        "A whole firmware file (.velkf, bytes) from a raw application image: size, MD5 of "
        "the image, the image padded with 0xFF to whole 16-byte blocks.");
    m.def("inspect", &inspect, py::arg("path"),
          "Checks a firmware file without a device: its header, image and verdict as a "
          "FirmwareInfo (defect names what is wrong). A file whose structure cannot be read "
          "at all raises velk.BadFile.");
    m.def("set_log_level", &set_log_level, py::arg("level"),
          "The library's log level on standard error: 'trace', 'debug', 'info', 'warning' "
          "(the default), 'error', 'critical' or 'off'.");
}
