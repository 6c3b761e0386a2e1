// `import velk`: the library and the window's firmware upload for scripts,
// with Python types at the boundary (bytes, tuples, floats, paths) and the
// failure kinds as exception classes. This file holds what needs no device:
// the port list, firmware files, the log level, and the module itself.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fmt/format.h>

#include <algorithm>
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
#include "connect/identity.h"
#include "connect/interfaces/adapters.h"
#include "connect/logging.h"
#include "connect/release.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/log_bridge.h"
#include "python/qt_runtime.h"
#include "service/device_select.h"
#include "service/timing.h"

namespace py = pybind11;

namespace velk::python {

namespace {

// The largest timeout connect() accepts, the limit itself included. It also keeps the conversion
// to milliseconds small: 3600 seconds become 3,600,000.
constexpr double MAX_TIMEOUT_SECONDS = 3600;

// A plain copy of what the listing and a probe told about one port. It holds C++ values and no
// Python objects, so ports() may fill it while the GIL is released. An empty optional reads as
// None in Python.
struct Port {
    std::string path;
    std::string description;
    std::string manufacturer;
    std::string serial_number;
    std::string location;
    std::optional<int> vid;
    std::optional<int> pid;
    // Stays false, with vid and pid empty, in the entry ports() makes by hand for a path it did
    // not find.
    bool is_velk = false;
    // Filled in by a probe; none of them without one.
    std::optional<std::string> state;
    // Set by add_probe() whenever the device gave a name, so it can be present without a uid.
    std::optional<std::string> name;
    // This and the two versions below are set only when the probe's state is Velk.
    std::optional<Bytes> uid;
    std::optional<SoftwareVersion> software_version;
    std::optional<HardwareVersion> hardware_version;
    // Words for a person to read; a script should branch on state instead. Filled by add_probe()
    // for states other than Velk, and by ports() for an absent path.
    std::optional<std::string> problem;
};

// inspect() fills this by position, so the order of the members is part of its contract.
// Exchanging two of one type, such as md5 and image_md5 or image_size and blocks, still compiles
// and silently swaps their values; change both places together.
struct FirmwareInfo {
    std::string path;
    std::size_t file_size = 0;
    std::uint32_t firmware_size = 0;
    std::string md5;        // the header's digest
    std::string image_md5;  // of the image's first firmware_size bytes
    std::size_t image_size = 0;
    std::size_t blocks = 0;
    // The verdict itself: empty means a good file. The Python property ok and the last word of the
    // repr are derived from it, so there is no second flag to keep in step.
    std::optional<std::string> defect;
};

std::string port_repr(const Port& port) {
    std::string text = "<velk.Port " + port.path;
    // Both IDs must be known, or neither is shown. Four padded hex digits give the usual spelling:
    // 0x483 is printed as 0483.
    if (port.vid && port.pid) {
        text += fmt::format(" {:04x}:{:04x}", *port.vid, *port.pid);
    }
    if (!port.serial_number.empty()) {
        text += " serial " + port.serial_number;
    }
    if (port.is_velk) {
        text += " velk";
    }
    if (port.state) {
        text += " " + *port.state;
    }
    if (port.name) {
        text += ": " + *port.name;
    }
    if (port.uid) {
        text += " uid " + uid_hex(*port.uid);
    }
    return text + ">";
}

// Registers the two value classes. Their attributes are read-only and no constructor is bound, so
// a script gets such objects from ports() and inspect() and cannot make or alter one itself.
void bind_types(py::module_& m) {
    py::class_<Port>(m, "Port", "A serial port as the platform lists it.")
        .def_readonly("path", &Port::path, "Device path, e.g. /dev/ttyACM0.")
        .def_readonly("description", &Port::description)
        .def_readonly("manufacturer", &Port::manufacturer)
        .def_readonly("serial_number", &Port::serial_number, "USB serial number ('' if none).")
        .def_readonly(
            "location", &Port::location,
            "The physical USB port path, e.g. '1-1.4' ('' if unknown): the same after a restart.")
        .def_readonly("vid", &Port::vid, "USB vendor ID, or None.")
        .def_readonly("pid", &Port::pid, "USB product ID, or None.")
        .def_readonly("is_velk", &Port::is_velk, "Whether it has the Velk USB IDs 0483:5740.")
        .def_readonly("state", &Port::state,
                      "What a probe found: 'velk' (a Velk device answered), 'not_velk' (opened, "
                      "no Velk answer), 'busy' (another program holds it; not opened) or "
                      "'unavailable' (cannot be opened: see problem); None when not probed.")
        .def_readonly("name", &Port::name,
                      "The name the device gave ('Velk Tank', ...; another board's with "
                      "'not_velk'), or None.")
        .def_property_readonly(
            "uid",
            [](const Port& port) -> py::object {
                // The explicit py::object gives both branches of the conditional a common type;
                // the value and py::none() would not otherwise agree. The getters below do the
                // same.
                return port.uid ? py::object(to_python(*port.uid)) : py::none();
            },
            "The UID (bytes) of the Velk device that answered, or None.")
        .def_property_readonly(
            "uid_hex",
            [](const Port& port) -> py::object {
                return port.uid ? py::object(py::str(uid_hex(*port.uid))) : py::none();
            },
            "The UID as lowercase hex, or None.")
        .def_property_readonly(
            "software_version",
            [](const Port& port) -> py::object {
                return port.software_version ? py::object(to_python_tuple(*port.software_version))
                                             : py::none();
            },
            "(major, minor, build) of what the device runs, or None.")
        .def_property_readonly(
            "hardware_version",
            [](const Port& port) -> py::object {
                return port.hardware_version ? py::object(to_python_tuple(*port.hardware_version))
                                             : py::none();
            },
            "(product, major, minor, patch), or None (a bootloader does not tell it).")
        .def_readonly("problem", &Port::problem,
                      "Why a probe found no Velk answer ('busy', 'unavailable', 'not_velk'), "
                      "in words; None otherwise.")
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
            // The last field is the defect's text, or "ok" when there is none, so a printed
            // FirmwareInfo already shows the verdict.
            return fmt::format("<velk.FirmwareInfo {} {} blocks md5 {} {}>", info.path, info.blocks,
                               info.md5, info.defect ? *info.defect : "ok");
        });
}

// port=: one path, several (the candidates, as `velk --port A --port B`),
// or None for a search by USB IDs; each as `velk --port` takes it.
std::vector<std::string> candidate_paths(const py::object& port) {
    // An empty result has one meaning for the callers: no path was named, so search by the USB
    // IDs. It is therefore returned for None alone. Paths go through port_path() here, and ports()
    // later compares these converted spellings with the listed ones.
    std::vector<std::string> paths;
    if (port.is_none()) {
        return paths;
    }
    // Tested before the iterable case, because a str is iterable too: "/dev/ttyACM0" would
    // otherwise be taken as a list of one-letter paths. The __fspath__ test admits pathlib.Path
    // and other path objects.
    const bool one = py::isinstance<py::str>(port) || py::hasattr(port, "__fspath__");
    if (one) {
        paths.push_back(velk::port_path(port.cast<std::filesystem::path>().string()));
        return paths;
    }
    // bytes would pass as an iterable of integers, so it is refused by name and gets the same
    // TypeError as a number or another unsuitable object.
    if (!py::isinstance<py::iterable>(port) || py::isinstance<py::bytes>(port)) {
        throw py::type_error("port must be a path, a list of paths or None, not " +
                             py::str(py::type::of(port).attr("__name__")).cast<std::string>());
    }
    for (const py::handle item : port) {
        paths.push_back(velk::port_path(item.cast<std::filesystem::path>().string()));
    }
    // An empty list must not come back as an empty vector, which the callers read as a search. A
    // script that filtered its candidates down to nothing would then get whichever Velk device is
    // attached, not an error.
    if (paths.empty()) {
        throw VelkFailure(FailureKind::Usage,
                          "port names no port: give a path, a list of candidate paths, or None "
                          "to search by the USB IDs");
    }
    return paths;
}

// uid=: the UID as hex (either case, ':' or '-' between bytes allowed, as
// `velk --uid` takes it) or as bytes.
std::optional<Bytes> requested_uid(const py::object& uid) {
    // No value means no restriction: the device is then chosen by the other arguments alone.
    if (uid.is_none()) {
        return std::nullopt;
    }
    if (py::isinstance<py::str>(uid)) {
        const std::string text = uid.cast<std::string>();
        // Text that does not parse is an error and never becomes "no UID", which would widen the
        // choice to other devices. The message repeats the text so that a typing mistake shows.
        if (auto parsed = parse_uid_hex(text)) {
            return parsed;
        }
        throw VelkFailure(
            FailureKind::Usage,
            "uid must be the UID in hexadecimal, as uid_hex shows it; not '" + text + "'");
    }
    // Accepts whatever offers the buffer protocol, such as bytes, bytearray or memoryview. A str
    // offers none and was handled above.
    if (PyObject_CheckBuffer(uid.ptr()) != 0) {
        Bytes raw = from_buffer(uid);
        // An empty buffer is refused at once. Any other length is passed on unchanged; it is not
        // checked here.
        if (raw.empty()) {
            throw VelkFailure(FailureKind::Usage, "uid is empty: give the device's UID");
        }
        return raw;
    }
    throw py::type_error("uid must be hex text or bytes, not " +
                         py::str(py::type::of(uid).attr("__name__")).cast<std::string>());
}

// Behind velk.connect(). It turns the Python arguments into LinkOptions and leaves finding,
// waiting and opening to open_device(). The conversions read Python objects, so this part has to
// run with the GIL held.
DeviceHolder connect(const py::object& port, const std::optional<std::string>& serial,
                     double timeout, const std::string& adapter, const py::object& uid) {
    // Only this pair is exclusive. A uid may accompany either of them and narrows the choice
    // further.
    if (!port.is_none() && serial) {
        throw VelkFailure(FailureKind::Usage, "give port or serial, not both");
    }
    // Written as a negated range so that NaN is refused too: comparisons with NaN are false, and
    // the test "timeout < 0 || timeout > MAX" would let it through. 0 and 3600 are both accepted.
    if (!(timeout >= 0 && timeout <= MAX_TIMEOUT_SECONDS)) {
        throw VelkFailure(FailureKind::Usage,
                          fmt::format("timeout must be 0 to {} seconds", MAX_TIMEOUT_SECONDS));
    }
    // What cannot name a device is refused now, not after waiting for one.
    const AdapterKind kind = require_adapter_kind(adapter);
    velk::LinkOptions options;
    options.choice.serial_class = kind;
    options.choice.ports = candidate_paths(port);
    options.choice.serial = serial;
    options.choice.uid = requested_uid(uid);
    // Rounded to the nearest millisecond, not cut off: 2.5 becomes 2500 ms, 0.0006 becomes 1 ms
    // and 0.0004 becomes 0. The range check above has to come first, since rounding NaN or a huge
    // value gives no usable number.
    options.choice.timeout = std::chrono::milliseconds(std::llround(timeout * 1000.0));
    // `velk` tells the wait on its terminal; a script's is in its log.
    options.choice.on_wait = [](const std::string& text) { logger()->info("{}", text); };
    // The options are handed over whole and not used afterwards. The on_wait callback captures
    // nothing, so it stays valid however long the receiver keeps it after this call returns.
    return open_device(std::move(options));
}

// Copies the listing's facts and leaves the probe's fields empty for add_probe(). It touches
// nothing of Python's, as ports() calls it without the GIL.
Port port_of(const PortInfo& info) {
    const PortObject& port = info.port_obj;
    Port listed;
    listed.path = port.path;
    listed.description = port.description;
    listed.manufacturer = port.manufacturer;
    listed.serial_number = port.serial_number;
    listed.location = port.location;
    listed.vid = info.vid;
    listed.pid = info.pid;
    listed.is_velk = is_velk_port(info);
    return listed;
}

// Merges one probe answer into a listed port. State is always set, while an empty name or problem
// stays None and does not become ''. It too runs without the GIL.
void add_probe(Port& port, const ProbedDevice& device) {
    port.state = std::string(probe_state_id(device.state));
    if (!device.name.empty()) {
        port.name = device.name;
    }
    // The UID and versions are taken over for a Velk answer only, the problem only for the other
    // states, so a script never sees a uid together with a problem.
    if (device.state == ProbeState::Velk) {
        port.uid = device.uid;
        port.software_version = device.software_version;
        port.hardware_version = device.hardware_version;
    } else if (!device.problem.empty()) {
        port.problem = device.problem;
    }
}

// Works in three steps: the arguments are converted with the GIL held, the ports are listed and
// probed with it released, and the Python list is built once it is held again. Only C++ values
// cross between the steps.
py::list ports(bool all, const std::string& adapter, const py::object& port, bool probe) {
    DeviceChoice choice;
    choice.serial_class = require_adapter_kind(adapter);
    choice.ports = candidate_paths(port);
    const AdapterKind kind = choice.serial_class;
    // Probing opens serial ports, which need the Qt application; a plain listing does not create
    // one. The GIL is still held here, which keeps two script threads from both finding no
    // application and each making one.
    if (probe) {
        ensure_qt_application();
    }
    // Declared outside the block below because it is still needed after the GIL has been taken
    // back.
    std::vector<Port> found;
    {
        // Lets other Python threads run while ports are listed and asked. Nothing in this block
        // may touch a Python object. The GIL is taken back at the closing brace, also when an
        // exception leaves the block.
        py::gil_scoped_release release;
        const PortLister lister = candidate_ports(choice);
        // Kept apart from found because with all=True that list also holds other ports, which must
        // not be probed.
        std::vector<PortInfo> velk_ports;
        for (const PortInfo& info : lister()) {
            if (all || is_velk_port(info)) {
                found.push_back(port_of(info));
            }
            if (is_velk_port(info)) {
                velk_ports.push_back(info);
            }
        }
        // Asked who they are one after the other, as `velk list` asks; a
        // port another program holds is reported, never taken.
        if (probe) {
            // The dispatcher belongs to the calling thread, which may be a script's worker thread
            // where Qt has never run. It must be there before the probe starts using serial ports
            // on this thread.
            ensure_thread_dispatcher();
            // Answers are matched to the listed ports by path. A listed port without an answer
            // keeps state None, as if not probed.
            for (const ProbedDevice& device : probe_devices(velk_ports, kind)) {
                for (Port& listed : found) {
                    if (listed.path == device.port.port_obj.path) {
                        add_probe(listed, device);
                    }
                }
            }
        }
    }
    // A named path with nothing there is told, as `velk list` tells it:
    // a mistyped path must not read as a port that is simply not a Velk one.
    for (const std::string& path : choice.ports) {
        if (std::none_of(found.begin(), found.end(),
                         [&](const Port& listed) { return listed.path == path; })) {
            // Appended after the listed ports, in the order the paths were given. Once added it
            // also matches a repetition of the same path, so a missing path named twice gives one
            // entry.
            Port absent;
            absent.path = path;
            absent.state = "absent";
            absent.problem = fmt::format("no port at {}", path);
            found.push_back(std::move(absent));
        }
    }
    // The GIL is held again here, so what was logged during the listing and probing reaches
    // Python's logging before the script gets its result.
    deliver_log();
    // Appending makes a Python object of each Port, which needs the GIL and is why it waits until
    // now. The ports are moved out, so found must not be read afterwards.
    py::list result;
    for (Port& listed : found) {
        result.append(std::move(listed));
    }
    return result;
}

FirmwareInfo inspect(const std::filesystem::path& path) {
    // Declared first so that it is destroyed last: the lambda has taken the GIL back by then,
    // whether it returned or threw, and records of a failed inspection are delivered too.
    const LogDelivery deliver;
    // The lambda, called on the spot, limits the released GIL to reading and digesting the file,
    // while its result can still be a const.
    const FirmwareInspection inspection = [&] {
        py::gil_scoped_release release;
        return inspect_firmware_file(path.string());
    }();
    const FirmwareFile& file = inspection.file;
    // Positional: the values must follow the member order of FirmwareInfo. A defect is handed over
    // as data and not raised, so a script can look at the digests and sizes of a bad file.
    return FirmwareInfo{file.path,
                        file.file_size,
                        file.firmware_size,
                        to_hex(file.md5),
                        to_hex(inspection.image_digest),
                        file.image_size(),
                        file.blocks(),
                        inspection.defect};
}

// velk.release: the signed release beside a firmware file.
struct ReleaseFunctions {};

// Behind velk.release.verify(). It returns the manifest's contents only when the check ends in the
// Trusted state and raises otherwise, so a caller needs no status field and cannot overlook a
// refusal.
py::dict verify_release(const std::filesystem::path& path,
                        const std::vector<std::filesystem::path>& trusted,
                        const py::object& release_path) {
    std::vector<std::string> trust;
    for (const auto& key : trusted) {
        trust.push_back(key.string());
    }
    const std::string firmware = path.string();
    // Without a release argument the path is derived from the firmware's. The path finally used is
    // returned as result["release"], so the script knows which file was read.
    const std::string release = release_path.is_none()
                                    ? default_release_path(firmware)
                                    : release_path.cast<std::filesystem::path>().string();
    // Lives outside the block because the result is built from it after the GIL is back. The paths
    // were turned into strings beforehand for the same reason: no Python object is read while it
    // is released.
    ReleaseStatus status;
    {
        py::gil_scoped_release unlocked;
        const ReleasePolicy policy = default_release_policy(trust, false);
        status = check_release(release, firmware_file_bytes(load_firmware_file(firmware)),
                               policy.trusted);
    }
    // This must stay ahead of the code below, which dereferences status.release and status.signer
    // without testing them and relies on the Trusted state having filled both.
    if (status.state != ReleaseState::Trusted) {
        throw ClassifiedFailure(Failure{FailureKind::ReleaseRefused,
                                        fmt::format("{}: {}", firmware, status.summary()),
                                        std::nullopt, std::nullopt});
    }
    const ReleaseManifest& manifest = status.release->manifest;
    py::list targets;
    for (const auto& target : manifest.targets) {
        targets.append(target);
    }
    py::dict result;
    result["release"] = release;
    result["signed_by"] = status.summary();
    result["signer_name"] = status.signer->name;
    result["signer_key_id"] = key_id_hex(status.signer->key_id);
    result["title"] = manifest.title;
    result["created"] = manifest.created;
    // A tuple of numbers compares correctly in Python, (1, 10, 0) being above (1, 9, 0). The
    // hardware and bootloader versions below are dotted text, which does not: "1.10" sorts before
    // "1.9".
    result["software_version"] = py::make_tuple(
        manifest.software_version[0], manifest.software_version[1], manifest.software_version[2]);
    result["targets"] = targets;
    result["hardware_product"] = manifest.hardware_product;
    result["hardware_min"] = dotted(manifest.hardware_min);
    result["hardware_max"] = dotted(manifest.hardware_max);
    result["min_bootloader"] = dotted(manifest.min_bootloader);
    result["firmware_sha256"] = to_hex(manifest.firmware_sha256);
    return result;
}

}  // namespace

}  // namespace velk::python

// Runs when the module is first imported, with the GIL held. The log is routed first, so that what
// the later steps log is queued for Python's logging and not printed.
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
        "(one path or several candidates), serial= or uid=, waiting up to timeout seconds; "
        "ports(probe=True) lists who is where, as `velk list`. Failures raise one class per kind, "
        "all "
        "under velk.Error (velk.NoReply, velk.DeviceRefused with .code, ...). Every exchange "
        "and upload runs with the GIL released.\n\n"
        "The serial port and the upload need a QCoreApplication in the process: the module "
        "creates one the first time a device is opened, unless the process (a Qt program) "
        "has its own, and keeps it until the process ends.\n\n"
        "Nothing is printed: the library's log goes to Python's logging, logger 'velk' "
        "(which has a NullHandler: configure logging, e.g. logging.basicConfig(), to see "
        "it).";
    m.attr("__version__") = VELK_VERSION;
    m.attr("DEVICE_BOOTLOADER") = std::string(DEVICE_BOOTLOADER);
    m.attr("DEVICE_TANK") = std::string(DEVICE_TANK);
    m.attr("DEVICE_UNIT") = std::string(DEVICE_UNIT);
    m.attr("VID") = VelkConnect::VELK_VID;
    m.attr("PID") = VelkConnect::VELK_PID;

    // A script's standard error is its own: the library's log is logging's.
    install_log_bridge();

    // The classes are registered before the functions that return them: pybind11 writes a
    // function's signature into its docstring at def(), and shows the C++ type name for a class it
    // does not know yet.
    register_errors(m);
    bind_types(m);
    bind_device(m);

    // The default is converted to seconds as a float, the unit connect() takes, whatever unit the
    // constant has. Defaults become Python objects here, once, at import.
    m.def("connect", &connect, py::arg("port") = py::none(), py::arg("serial") = py::none(),
          py::arg("timeout") = std::chrono::duration<double>(timing::DEVICE_TIMEOUT).count(),
          py::arg("adapter") = std::string(adapter_kind_name(AdapterKind::PlainSerial)),
          py::arg("uid") = py::none(),
          "Finds a Velk device and opens it; returns a Device. It chooses as `velk` does.\n\n"
          "Without port and serial: the one device on a port with the Velk USB IDs (several "
          "raise velk.UsageError listing them). port: that path, without a USB-ID search (a "
          "stable /dev/serial/by-id/... name survives the re-enumeration after a reset; a "
          "bare name means /dev/NAME); a list of paths: the candidates, as `velk --port A "
          "--port B`, of which the one Velk device that answers is chosen. serial: the device "
          "with that USB serial number. uid: the device with that UID (hex as uid_hex shows "
          "it, or bytes), among the candidates, followed by it across restarts, as `velk "
          "--uid`. Waits up to timeout seconds for it to appear (velk.NoDevice) and answer "
          "(velk.NoReply). adapter: 'plain_serial' or 'qt_serial'.");
    m.def("ports", &ports, py::arg("all") = false,
          py::arg("adapter") = std::string(adapter_kind_name(AdapterKind::PlainSerial)),
          py::arg("port") = py::none(), py::arg("probe") = false,
          "The serial ports with the Velk USB IDs (every serial port with all=True), as "
          "Port objects. port: list these paths instead (one or a list, as connect() takes "
          "them); a path with nothing there is listed with state 'absent' and the problem \"no "
          "port at PATH\", as `velk list` says it. Without probe, no port is opened. "
          "probe=True asks each port with the Velk IDs who is there, one after the other, as "
          "`velk list` does, and fills in state, name, uid, software_version and "
          "hardware_version; a port another program holds is reported busy, never taken.");
    m.def(
        "pack",
        [](const py::object& image) {
            // A path given where the bytes belong would be packed as its own
            // text: told, with the way to read the file.
            if (PyObject_CheckBuffer(image.ptr()) == 0) {
                // A str has no buffer, so pack("app.bin") ends here with a hint and does not yield
                // a firmware file made from the name's letters.
                throw VelkFailure(
                    FailureKind::Usage,
                    fmt::format("pack() takes the image's bytes, not a {}; read a file first: "
                                "velk.pack(pathlib.Path(path).read_bytes())",
                                py::str(py::type::of(image).attr("__name__")).cast<std::string>()));
            }
            const Bytes raw = from_buffer(image);
            // The padding can add up to 15 bytes: a 20-byte image fills two 16-byte blocks, 32
            // bytes, the last 12 of them 0xFF.
            return to_python(pack_firmware(raw));
        },
        py::arg("image"),
        "A whole firmware file (.velkf, bytes) from a raw application image: size, MD5 of "
        "the image, the image padded with 0xFF to whole 16-byte blocks.");
    m.def("inspect", &inspect, py::arg("path"),
          "Checks a firmware file without a device: its header, image and verdict as a "
          "FirmwareInfo (defect names what is wrong). A file whose structure cannot be read "
          "at all raises velk.BadFile.");
    // The class serves only as a namespace: verify is static and no constructor is bound, so
    // scripts write velk.release.verify(path) and never hold an instance.
    py::class_<ReleaseFunctions>(m, "release",
                                 "Signed releases: the minisign-signed manifest beside a "
                                 "firmware file (PATH.release), as `velk release` reads it.")
        .def_static("verify", &verify_release, py::arg("path"),
                    py::arg("trusted") = std::vector<std::filesystem::path>{},
                    py::arg("release") = py::none(),
                    "Checks the release of the firmware file at path against the trusted keys: "
                    "the minisign public key files in trusted, besides those in "
                    "/etc/velk/trusted-keys/ and ~/.config/velk/trusted-keys/. Returns a dict "
                    "of the manifest and its signer (signed_by, signer_name, signer_key_id, "
                    "title, software_version, targets, ...) for a release signed by a trusted "
                    "key that describes the file; raises velk.ReleaseRefused saying why "
                    "otherwise (no release, not signed, another key, changed), velk.BadFile for "
                    "a firmware or key file that cannot be read.");
    // Changes both ends at once, the library's level and the Python logger's. Setting only the
    // logger's level in Python leaves the library making records that are then dropped.
    m.def("set_log_level", &set_log_level, py::arg("level"),
          "The level of the library's log, the records logger 'velk' receives: 'trace', "
          "'debug', 'info', 'warning', 'error', 'critical' or 'off'. Sets the logger's level "
          "too (logging.getLogger('velk').setLevel()); by default the library logs "
          "everything from 'debug' up and the logger keeps its parents' level.");
}
