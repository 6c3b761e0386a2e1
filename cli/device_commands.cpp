// Subcommands that talk to a device through the library's command sets.
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>

#include <fmt/args.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>

#include "cli/commands.h"
#include "cli/numbers.h"
#include "connect/frame.h"
#include "connect/identity.h"
#include "connect/logging.h"
#include "connect/output.h"

namespace velk::cli {

namespace {

// Bytes asked for per read-flash request: a reply must fit one frame
// (FRAME_MAX_PAYLOAD, just under 64 KiB); a power of two keeps every request
// after the first on the same alignment as the address given.
constexpr std::size_t READ_FLASH_CHUNK = 32 * 1024;
// Raising the chunk beyond what one frame can carry stops the build here, instead of failing on a
// device.
static_assert(READ_FLASH_CHUNK <= FRAME_MAX_PAYLOAD);
// Addresses are 32-bit on the wire.
constexpr unsigned long long ADDRESS_SPACE = 1ULL << 32U;

// Text that does not parse becomes 0 without any error, so a new caller must have its argument
// validated before it gets here; otherwise a typing mistake would reach the device as address,
// slot or parameter 0.
long long number_arg(const std::string& text) {
    // Already checked by the option's validator.
    return static_cast<long long>(parse_uint(text).value_or(0));
}

// Without a precision, to_chars writes the shortest text that reads back as the same float,
// independent of the locale: 0.1f gives "0.1" and 1.0f gives "1". It adds no terminating null, so
// the string is built from the two pointers.
std::string float_text(float value) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return {buffer, end};
}

// fromStdString reads the bytes as UTF-8, so text from the command line and from the device must
// be in that encoding to reach the JSON unchanged.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Each handler here starts its JSON object with this, so a script reading the output can tell the
// results apart by the "subcommand" key. The name is read as Latin-1, which suits the plain ASCII
// names passed in.
QJsonObject result_of(const char* command) {
    return QJsonObject{{QStringLiteral("subcommand"), QString::fromLatin1(command)}};
}

// A float goes through shortest_double instead of being widened directly: as a double, 0.1f would
// show up in JSON as 0.10000000149011612.
QJsonValue param_json(const ParamValue& value) {
    if (std::holds_alternative<float>(value)) {
        return shortest_double(std::get<float>(value));
    }
    return std::get<int>(value);
}

// The suffix keeps the two kinds of parameter apart in text, because a whole float prints without
// a decimal point: the int 1 gives "1", the float 1.0 gives "1 (float)".
std::string param_text(const ParamValue& value) {
    if (std::holds_alternative<float>(value)) {
        return float_text(std::get<float>(value)) + " (float)";
    }
    return std::to_string(std::get<int>(value));
}

// name, soft_version and (for an application) hard_version of the device.
// Who answers on `port`, told alike by info, reset, bootloader and app, in
// the words of the JSON and the record.
void add_identity(const std::string& port, VelkGeneralCommands& cmd, QJsonObject& object,
                  std::string& text) {
    const std::string name = cmd.get_name();
    const std::string uid = to_hex(cmd.get_uid());
    const std::string soft = dotted(cmd.get_software_version());
    object.insert(QStringLiteral("port"), q(port));
    object.insert(QStringLiteral("name"), q(name));
    object.insert(QStringLiteral("uid"), q(uid));
    object.insert(QStringLiteral("software_version"), q(soft));
    text += fmt::format(
        "port:              {}\nname:              {}\nuid:               {}\n"
        "software_version:  {}\n",
        port, name, uid, soft);
    if (cmd.role() == FirmwareRole::Application) {
        const std::string hard = dotted(cmd.get_hardware_version());
        object.insert(QStringLiteral("hardware_version"), q(hard));
        text += fmt::format("hardware_version:  {}\n", hard);
    }
}

}  // namespace

// Options left empty on the command line leave their field in `choice` untouched, which is what
// "any device" means there. The callbacks capture the Reporter pointer by value and not the
// Context, so the Reporter must outlive every Session opened with these options.
LinkOptions Context::link_options() const {
    LinkOptions options;
    options.choice.serial_class = global.adapter;
    for (const auto& port : global.ports) {
        options.choice.ports.push_back(port_path(port));
    }
    if (!global.uid.empty()) {
        options.choice.uid = parse_uid_hex(global.uid);
    }
    if (!global.serial.empty()) {
        options.choice.serial = global.serial;
    }
    // Seconds become whole milliseconds and the rest is cut off: 1.5 gives 1500 ms, 0.0004 gives 0
    // ms.
    options.choice.timeout =
        std::chrono::milliseconds(static_cast<long long>(global.timeout_seconds * 1000.0));
    // note() says nothing in JSON mode, where stderr is kept for JSON.
    Reporter* out = reporter;
    // The trace callback stays unset unless tracing was asked for, so a normal run has no
    // per-frame reporting.
    if (global.trace) {
        options.trace = [out](bool outgoing, int command, ByteView payload) {
            out->frame(outgoing, command, payload);
        };
    }
    options.choice.on_wait = [out](const std::string& text) { out->note(text); };
    return options;
}

ExitCode cmd_list(Context& ctx, bool probe) {
    std::vector<std::string> paths;
    for (const auto& port : ctx.global.ports) {
        paths.push_back(port_path(port));
    }
    const PortLister lister =
        paths.empty() ? platform_ports(ctx.global.adapter) : fixed_ports(paths);
    const std::vector<PortInfo> listed = lister();
    // Velk ports are asked who they are, one after the other, unless asked
    // not to open anything; a port another program holds is not taken.
    std::map<std::string, ProbedDevice> probed;
    if (probe) {
        std::vector<PortInfo> velk;
        std::copy_if(listed.begin(), listed.end(), std::back_inserter(velk), is_velk_port);
        for (auto& device : probe_devices(velk, ctx.global.adapter)) {
            probed.emplace(device.port.port_obj.path, std::move(device));
        }
    }
    QJsonArray ports;
    // One row per port, its columns sized to what they hold: a long path or
    // a 24-digit serial number keeps the others aligned. A --port path is
    // no USB device: it has no USB IDs to show.
    struct Row {
        bool velk = false;
        std::string path, ids, serial, description, who;
    };
    std::vector<Row> rows;
    int velk_count = 0;
    for (const auto& info : listed) {
        const PortObject& port = info.port_obj;
        bool velk = is_velk_port(info);
        // A --port path is taken as a Velk port without a USB-ID search: the
        // IDs it carries here are assumed, not the device's.
        const std::string ids = paths.empty() ? usb_ids(info) : "-";
        std::string who;
        QJsonObject entry{{QStringLiteral("path"), q(port.path)},
                          {QStringLiteral("usb_ids"), q(ids)},
                          {QStringLiteral("serial_number"), q(port.serial_number)},
                          {QStringLiteral("description"), q(port.description)},
                          {QStringLiteral("manufacturer"), q(port.manufacturer)},
                          {QStringLiteral("location"), q(port.location)}};
        if (const auto found = probed.find(port.path); found != probed.end()) {
            const ProbedDevice& device = found->second;
            // The IDs are a vendor default: only an answer makes it ours.
            velk = device.state != ProbeState::NotVelk;
            entry.insert(QStringLiteral("state"), q(std::string(probe_state_name(device.state))));
            if (device.state == ProbeState::Velk) {
                entry.insert(QStringLiteral("name"), q(device.name));
                entry.insert(QStringLiteral("uid"), q(uid_hex(device.uid)));
                const std::string soft =
                    device.software_version ? dotted(*device.software_version) : "";
                const std::string hard =
                    device.hardware_version ? dotted(*device.hardware_version) : "";
                entry.insert(QStringLiteral("software_version"), q(soft));
                if (device.hardware_version) {
                    entry.insert(QStringLiteral("hardware_version"), q(hard));
                }
                who = fmt::format("  {}  uid {}  {}{}", device.name, uid_hex(device.uid), soft,
                                  hard.empty() ? "" : " hw " + hard);
            } else {
                who = fmt::format("  ({})", probe_state_name(device.state));
            }
        }
        velk_count += velk ? 1 : 0;
        entry.insert(QStringLiteral("velk"), velk);
        if (info.vid && paths.empty()) {
            entry.insert(QStringLiteral("vid"), *info.vid);
        }
        if (info.pid && paths.empty()) {
            entry.insert(QStringLiteral("pid"), *info.pid);
        }
        ports.append(entry);
        rows.push_back(Row{velk, port.path, ids,
                           port.serial_number.empty() ? "-" : port.serial_number,
                           port.description.empty() ? "-" : port.description, who});
    }
    const Row heading{false, "PATH", "VID:PID", "SERIAL", "DESCRIPTION", ""};
    Row width{false, heading.path, heading.ids, heading.serial, "", ""};
    for (const Row& row : rows) {
        for (auto [column, cell] : {std::pair{&width.path, &row.path},
                                    {&width.ids, &row.ids},
                                    {&width.serial, &row.serial}}) {
            if (cell->size() > column->size()) {
                column->resize(cell->size());
            }
        }
    }
    const auto line = [&](const Row& row) {
        return fmt::format("{} {:<{}}  {:<{}}  {:<{}}  {}{}\n", row.velk ? '*' : ' ', row.path,
                           width.path.size(), row.ids, width.ids.size(), row.serial,
                           width.serial.size(), row.description, row.who);
    };
    std::string text;
    for (const Row& row : rows) {
        text += line(row);
    }
    // A --port path with nothing there is the user's mistyped path or a unit
    // not plugged in: a failure, never a short list that reads as "no
    // ports". The ports that are there are still shown on a terminal.
    std::vector<std::string> absent;
    for (const std::string& path : paths) {
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const PortInfo& info) { return info.port_obj.path == path; })) {
            absent.push_back(path);
        }
    }
    if (ports.isEmpty()) {
        text = "no serial ports\n";
    } else {
        // The legend is a sentence of its own, never mistaken for a row.
        text = line(heading) + text +
               fmt::format("(* marks a Velk device: {} here; its USB IDs are {:04x}:{:04x})\n",
                           velk_count, VelkConnect::VELK_VID, VelkConnect::VELK_PID);
    }
    QJsonObject object = result_of("list");
    object.insert(QStringLiteral("ports"), ports);
    if (!absent.empty()) {
        if (!ctx.out().json() && !ports.isEmpty()) {
            ctx.out().result(object, text);
        }
        throw CliError(FailureKind::NoDevice,
                       fmt::format("no port at {}: nothing is there; check the path, or leave "
                                   "--port out to list every port",
                                   fmt::join(absent, ", ")));
    }
    ctx.out().result(object, text);
    return ExitCode::Success;
}

ExitCode cmd_info(Context& ctx) {
    Session session(ctx.link_options());
    VelkGeneralCommands& cmd = session.open();
    QJsonObject object = result_of("info");
    std::string text;
    add_identity(session.port().path, cmd, object, text);
    object.insert(QStringLiteral("bootloader"), session.in_bootloader());
    ctx.out().result(object, text);
    return ExitCode::Success;
}

ExitCode cmd_ping(Context& ctx) {
    Session session(ctx.link_options());
    VelkGeneralCommands& cmd = session.open();
    // The clock starts after open(), so the search for the device and the connection do not count
    // towards the round trip. A steady clock keeps the figure right if the system time is changed
    // meanwhile.
    const auto start = std::chrono::steady_clock::now();
    const bool echoed = cmd.ping();
    const double millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!echoed) {
        throw CliError(FailureKind::ProtocolViolation,
                       "the device answered the echo with other bytes");
    }
    QJsonObject object = result_of("ping");
    object.insert(QStringLiteral("name"), q(session.device_name()));
    // Rounded to three decimals so that JSON and text show the same figure: 1.23456 ms becomes
    // 1234.56, then 1235, then 1.235.
    object.insert(QStringLiteral("round_trip_ms"), std::round(millis * 1000.0) / 1000.0);
    ctx.out().result(object, fmt::format("{}: echo in {:.3f} ms", session.device_name(), millis));
    return ExitCode::Success;
}

ExitCode cmd_reset(Context& ctx) {
    Session session(ctx.link_options());
    session.open();
    const std::string before = session.device_name();
    ctx.out().note(fmt::format("Resetting {}", before));
    session.restart();
    VelkGeneralCommands& back = session.await(Session::Expect::Application);
    QJsonObject object = result_of("reset");
    object.insert(QStringLiteral("was"), q(before));
    std::string text;
    add_identity(session.port().path, back, object, text);
    ctx.out().result(object, text);
    return ExitCode::Success;
}

ExitCode cmd_bootloader(Context& ctx) {
    Session session(ctx.link_options());
    VelkGeneralCommands& cmd = session.open();
    const std::string before = session.device_name();
    if (cmd.as_bootloader() == nullptr) {
        ctx.out().note(fmt::format("Resetting {} into its bootloader", before));
    }
    VelkGeneralCommands* boot = &session.enter_bootloader();
    QJsonObject object = result_of("bootloader");
    object.insert(QStringLiteral("was"), q(before));
    std::string text;
    add_identity(session.port().path, *boot, object, text);
    ctx.out().result(object, text);
    return ExitCode::Success;
}

ExitCode cmd_app(Context& ctx) {
    Session session(ctx.link_options());
    VelkGeneralCommands& cmd = session.open();
    const std::string before = session.device_name();
    if (cmd.as_bootloader() != nullptr) {
        ctx.out().note("Starting the application");
    }
    VelkGeneralCommands* app = &session.go_to_app();
    QJsonObject object = result_of("app");
    object.insert(QStringLiteral("was"), q(before));
    std::string text;
    add_identity(session.port().path, *app, object, text);
    ctx.out().result(object, text);
    return ExitCode::Success;
}

ExitCode cmd_status(Context& ctx) {
    Session session(ctx.link_options());
    VelkCommonCommands& app = session.application("status");
    const float battery = app.get_voltage_battery();
    const float supply = app.get_voltage_5v();
    const auto free_mem = app.get_free_mem();
    const auto load = app.get_player_performance();
    QJsonObject object = result_of("status");
    object.insert(QStringLiteral("name"), q(session.device_name()));
    object.insert(QStringLiteral("voltage_battery"), shortest_double(battery));
    object.insert(QStringLiteral("voltage_5v"), shortest_double(supply));
    // QJsonValue has constructors for int, qint64 and double but none for unsigned types, so
    // counts are cast to qint64 to select one of them without ambiguity.
    object.insert(QStringLiteral("free_mem"), static_cast<qint64>(free_mem));
    object.insert(QStringLiteral("player_performance"), static_cast<qint64>(load));
    ctx.out().result(object, fmt::format("voltage_battery:     {} V\nvoltage_5v:          {} V\n"
                                         "free_mem:            {} bytes\nplayer_performance:  {}\n",
                                         float_text(battery), float_text(supply), free_mem, load));
    return ExitCode::Success;
}

ExitCode cmd_param_set(Context& ctx, const std::string& number_text, const std::string& value_text,
                       bool as_float) {
    // Both arguments are converted and checked before the Session exists, so a wrong VALUE ends as
    // a usage error without any device being opened.
    const long long number = number_arg(number_text);
    ParamValue value;
    if (as_float) {
        const auto parsed = parse_float(value_text);
        if (!parsed) {
            throw CliError(FailureKind::Usage,
                           "VALUE is not a single-precision number: " + value_text);
        }
        value = *parsed;
    } else {
        const auto parsed = parse_uint(value_text);
        // 65535 is accepted and 65536 refused, which also makes the cast to int below lossless. A
        // number such as 1.5 needs --float.
        if (!parsed || *parsed > 0xFFFF) {
            throw CliError(
                FailureKind::Usage,
                "VALUE must be an integer 0..65535 (use --float for a float): " + value_text);
        }
        value = static_cast<int>(*parsed);
    }
    Session session(ctx.link_options());
    VelkCommonCommands& app = session.application("param set");
    // `as_float` also decided above which alternative the variant holds, so the two tests must
    // stay in step: std::get on the other alternative throws.
    if (as_float) {
        app.set_param(number, std::get<float>(value));
    } else {
        app.set_param(number, std::get<int>(value));
    }
    QJsonObject object = result_of("param set");
    object.insert(QStringLiteral("number"), number);
    object.insert(QStringLiteral("value"), param_json(value));
    object.insert(QStringLiteral("type"),
                  as_float ? QStringLiteral("float") : QStringLiteral("int"));
    ctx.out().result(object, fmt::format("param {} set to {}", number, param_text(value)));
    return ExitCode::Success;
}

ExitCode cmd_sound_write(Context& ctx, const std::string& slot_text, const std::string& file,
                         const std::string& id_text) {
    const long long slot = number_arg(slot_text);
    const long long id = number_arg(id_text);
    const QFileInfo info(QString::fromStdString(file));
    // Checked before the device is opened, so a mistyped path costs no device time. isFile() also
    // refuses a folder, which may well be readable.
    if (!info.isFile() || !info.isReadable()) {
        throw CliError(FailureKind::BadFile, fmt::format("cannot read sound file {}", file));
    }
    Session session(ctx.link_options());
    const QString stage = QStringLiteral("Write sound...");
    // The sound's percentages are of the file itself.
    ProgressMeter meter(static_cast<std::size_t>(info.size()));
    session.application("sound write").write_sound_file(slot, file, id, 0, 0, 0, [&](int percent) {
        ctx.out().progress(meter.update(stage, "write", percent, std::chrono::steady_clock::now()));
    });
    // Closes the progress display before the result is printed, so the two do not run into each
    // other.
    ctx.out().end_progress();
    QJsonObject object = result_of("sound write");
    object.insert(QStringLiteral("slot"), slot);
    object.insert(QStringLiteral("id"), id);
    // This is the file's size as seen on disk, not a count confirmed by the device; an upload that
    // fails with an exception never gets here.
    object.insert(QStringLiteral("bytes"), static_cast<qint64>(info.size()));
    ctx.out().result(object,
                     fmt::format("sound slot {}: {} bytes written (id {})", slot, info.size(), id));
    return ExitCode::Success;
}

ExitCode cmd_sound_info(Context& ctx, const std::string& slot_text) {
    const long long slot = number_arg(slot_text);
    Session session(ctx.link_options());
    const auto sound = session.application("sound info").get_sound_info(slot);
    QJsonObject object = result_of("sound info");
    object.insert(QStringLiteral("slot"), slot);
    object.insert(QStringLiteral("present"), sound.has_value());
    // An empty slot is an answer, not a failure: the exit code is Success, "present" is false and
    // the keys describing the sound are left out.
    if (!sound) {
        ctx.out().result(object, fmt::format("sound slot {}: no sound", slot));
        return ExitCode::Success;
    }
    object.insert(QStringLiteral("id"), sound->get_id());
    object.insert(QStringLiteral("size"), static_cast<qint64>(sound->size));
    object.insert(QStringLiteral("pos"), static_cast<qint64>(sound->pos));
    object.insert(QStringLiteral("model_id"), sound->model_id);
    object.insert(QStringLiteral("version_major"), sound->version_major);
    object.insert(QStringLiteral("version_minor"), sound->version_minor);
    ctx.out().result(object,
                     fmt::format("sound slot {}:\nid:       {}\nsize:     {}\npos:      {}\n"
                                 "model_id: {}\nversion:  {}.{}\n",
                                 slot, sound->get_id(), sound->size, sound->pos, sound->model_id,
                                 sound->version_major, sound->version_minor));
    return ExitCode::Success;
}

ExitCode cmd_read_flash(Context& ctx, const std::string& address_text,
                        const std::string& length_text, const std::string& output) {
    const long long address = number_arg(address_text);
    const long long length = number_arg(length_text);
    if (length == 0) {
        throw CliError(
            FailureKind::Usage,
            "LEN is 0, so there is nothing to read: give the number of bytes, 1 or more");
    }
    if (static_cast<unsigned long long>(address) + static_cast<unsigned long long>(length) >
        ADDRESS_SPACE) {
        throw CliError(FailureKind::Usage,
                       fmt::format("ADDR + LEN (0x{:x} + 0x{:x}) reaches beyond the 32-bit "
                                   "address space",
                                   address, length));
    }
    // Written to a temporary file beside the output and renamed into place
    // only when the read succeeded: a failed or refused read never destroys
    // an existing file. Created first, so a folder that cannot be written
    // costs no device time.
    QSaveFile out(QString::fromStdString(output));
    if (!out.open(QIODevice::WriteOnly)) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("cannot write {}: {}", output, out.errorString().toStdString()));
    }
    Session session(ctx.link_options());
    VelkCommonCommands& app = session.application("read-flash");
    // As many requests as the length needs, each fitting one frame; a device
    // that sends less than asked for ends the read there.
    Bytes data;
    data.reserve(static_cast<std::size_t>(length));
    const QString stage = QStringLiteral("Read flash...");
    ProgressMeter meter(static_cast<std::size_t>(length));
    const bool several = static_cast<std::size_t>(length) > READ_FLASH_CHUNK;
    while (data.size() < static_cast<std::size_t>(length)) {
        const std::size_t want =
            std::min(READ_FLASH_CHUNK, static_cast<std::size_t>(length) - data.size());
        const Bytes part = app.read_flash(address + static_cast<long long>(data.size()),
                                          static_cast<long long>(want));
        data.insert(data.end(), part.begin(), part.end());
        if (several) {
            ctx.out().progress(meter.update(
                stage, "read", progress_percent(data.size(), static_cast<std::uint64_t>(length)),
                std::chrono::steady_clock::now()));
        }
        if (part.size() < want) {
            break;
        }
    }
    ctx.out().end_progress();
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
    if (!out.commit()) {
        throw CliError(FailureKind::BadFile,
                       fmt::format("cannot write {}: {}", output, out.errorString().toStdString()));
    }
    QJsonObject object = result_of("read-flash");
    object.insert(QStringLiteral("address"), address);
    object.insert(QStringLiteral("length"), length);
    object.insert(QStringLiteral("bytes"), static_cast<qint64>(data.size()));
    object.insert(QStringLiteral("output"), q(output));
    std::string text =
        fmt::format("{} bytes from 0x{:08x} written to {}", data.size(), address, output);
    if (data.size() != static_cast<std::size_t>(length)) {
        text += fmt::format(" (the device sent {} of the {} asked for)", data.size(), length);
    }
    ctx.out().result(object, text);
    return ExitCode::Success;
}

ExitCode cmd_hw_version_read(Context& ctx) {
    Session session(ctx.link_options());
    const std::string version = dotted(session.application("hw-version").get_hardware_version());
    QJsonObject object = result_of("hw-version");
    object.insert(QStringLiteral("hardware_version"), q(version));
    ctx.out().result(object, fmt::format("hardware version {}", version));
    return ExitCode::Success;
}

ExitCode cmd_hw_version_write(Context& ctx, const std::string& product, const std::string& major,
                              const std::string& minor, const std::string& patch) {
    // The order product, major, minor, patch is fixed by position alone: the same indexes are
    // passed to the write below, and the whole array is compared with what is read back.
    const HardwareVersion wanted{
        static_cast<int>(number_arg(product)), static_cast<int>(number_arg(major)),
        static_cast<int>(number_arg(minor)), static_cast<int>(number_arg(patch))};
    Session session(ctx.link_options());
    VelkCommonCommands& app = session.application("hw-version write");
    const Bytes reply = app.write_hardware_version(wanted[0], wanted[1], wanted[2], wanted[3]);
    // Read back: a production line must know the value stuck.
    const HardwareVersion stored = app.get_hardware_version();
    // All four numbers must match. A device that accepts the write but reports something else ends
    // in a protocol error, so success means the value was read back, not just acknowledged.
    if (stored != wanted) {
        throw CliError(FailureKind::ProtocolViolation,
                       fmt::format("the device reports hardware version {} after writing {}",
                                   dotted(stored), dotted(wanted)));
    }
    QJsonObject object = result_of("hw-version write");
    object.insert(QStringLiteral("hardware_version"), q(dotted(stored)));
    object.insert(QStringLiteral("reply"), q(to_hex(reply)));
    ctx.out().result(object, fmt::format("hardware version {} written", dotted(stored)));
    return ExitCode::Success;
}

ExitCode cmd_table(Context& ctx, const protocol::Command& command, DeviceNeed needs,
                   const std::vector<std::string>& numbers) {
    // The copy gives result_of a null-terminated string, and it also names the subcommand in the
    // messages below.
    const std::string path(command.cli);
    std::vector<ArgumentValue> arguments;
    QJsonObject object = result_of(path.c_str());
    // Collects the values for the row's `cli_done` text: first the arguments in the order typed,
    // then the reply. With two arguments they are {0} and {1}, and the reply is {2}.
    fmt::dynamic_format_arg_store<fmt::format_context> line;
    // `numbers` indexes the row's own argument list, so it must not hold more entries than the row
    // declares; the command line has to enforce that.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const long long number = number_arg(numbers[i]);
        arguments.emplace_back(number);
        object.insert(q(std::string(command.arguments[i].name)), number);
        line.push_back(number);
    }
    Session session(ctx.link_options());
    VelkGeneralCommands* commands = nullptr;
    switch (needs) {
        case DeviceNeed::Application:
            commands = &session.application(path);
            break;
        case DeviceNeed::Bootloader:
            // Opens the device in whatever state it is and refuses it if it runs its application.
            // It is not reset into the bootloader on its own; the message tells the user how to do
            // that.
            commands = session.open().as_bootloader();
            if (commands == nullptr) {
                throw CliError(FailureKind::WrongDevice,
                               fmt::format("{} needs the device in its bootloader (\"velk "
                                           "bootloader\" keeps it there)",
                                           path));
            }
            break;
        // Both cases open a device, because a table row is always sent to one: None does not make
        // this handler run without hardware.
        case DeviceNeed::None:
        case DeviceNeed::Any:
            commands = &session.open();
            break;
    }
    const ReplyValue reply = commands->run(command, arguments);
    // The reply as JSON and as text, by the shape the row declares.
    std::visit(
        [&](const auto& value) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::monostate>) {
                // Leaves only the lambda. A command without a reply gets no "value" key and adds
                // nothing to `line`, so its text may refer to the arguments alone.
                return;
            } else if constexpr (std::is_same_v<Value, int> || std::is_same_v<Value, float>) {
                const ParamValue number = value;
                object.insert(QStringLiteral("value"), param_json(number));
                // Parameters can be int or float, so only this kind of reply names its type, as
                // "type" in JSON and as the suffix from param_text. Other numbers have a type
                // fixed by their row and print bare.
                if (command.reply == protocol::Reply::Param) {
                    object.insert(QStringLiteral("type"), std::is_same_v<Value, float>
                                                              ? QStringLiteral("float")
                                                              : QStringLiteral("int"));
                    line.push_back(param_text(number));
                } else if constexpr (std::is_same_v<Value, float>) {
                    line.push_back(float_text(value));
                } else {
                    line.push_back(value);
                }
            } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
                object.insert(QStringLiteral("value"), static_cast<qint64>(value));
                line.push_back(value);
            } else if constexpr (std::is_same_v<Value, std::string>) {
                object.insert(QStringLiteral("value"), q(value));
                line.push_back(value);
            } else if constexpr (std::is_same_v<Value, Bytes>) {
                object.insert(QStringLiteral("value"), q(to_hex(value)));
                line.push_back(to_hex(value));
            } else {
                // Every remaining alternative must have a dotted() overload. A new reply type
                // without its own branch or such an overload fails to compile here.
                object.insert(QStringLiteral("value"), q(dotted(value)));
                line.push_back(dotted(value));
            }
        },
        reply);
    // The format string comes from the table at run time, so the compiler cannot check it. A
    // placeholder beyond the collected values throws a format error, and only after the device has
    // carried out the command; surplus values are ignored.
    ctx.out().result(object, fmt::vformat(command.cli_done, line));
    return ExitCode::Success;
}

}  // namespace velk::cli
