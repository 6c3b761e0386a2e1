// velk.Device: a device's command set as Python methods, each run on the
// device's own thread while the calling one waits with the GIL released.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "connect/bootloader.h"
#include "connect/command_table.h"
#include "connect/firmware_file.h"
#include "connect/link_probe.h"
#include "connect/release.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/log_bridge.h"
#include "python/qt_runtime.h"
#include "service/link_test.h"
#include "service/unit_record.h"
#include "service/upload_run.h"

namespace velk::python {

namespace {

// Watches for a script's Ctrl+C while its thread waits for the device:
// Python runs signal handlers only between bytecodes of the main thread,
// which is waiting here. A signal asks the device to stop a long operation
// at its next step; its exception (KeyboardInterrupt) is raised once the
// call has ended, in place of the call's result.
class SignalWatch {
public:
    // tick_ captures `this`, so the watch must stay where it was built; on_device() keeps it on
    // the stack for the whole call.
    explicit SignalWatch(Device& device) : device_(device), tick_([this] { check(); }) {}

    const Device::Tick& tick() const { return tick_; }

    // Runs the call and lets a noted signal win over both outcomes. With Ctrl+C during a sound
    // upload, the device's thread throws Stopped, the future passes it on to here, and the script
    // gets KeyboardInterrupt instead of that failure.
    template <typename Run>
    void finish(Run&& run) {
        try {
            run();
        } catch (...) {
            raise_if_signalled();
            throw;
        }
        // A call that finished in spite of the signal raises too: without this the interrupt,
        // already taken out of Python, would be lost.
        raise_if_signalled();
    }

private:
    // Runs on the script's thread once per TICK of run_on_device()'s wait, and takes the GIL back
    // for as long as it lasts.
    void check() {
        py::gil_scoped_acquire gil;
        deliver_log();
        // The first signal is kept and later ones are not asked for, so its exception is not
        // replaced. Off the main thread PyErr_CheckSignals() returns 0, so a call made from
        // another thread does not see Ctrl+C.
        if (!signalled_ && PyErr_CheckSignals() != 0) {
            // error_already_set takes the pending error out of the interpreter. It must not be
            // thrown from here: leaving run_on_device() early would destroy the task and the
            // captures that the device's thread is still using.
            signalled_ = std::make_exception_ptr(py::error_already_set());
            device_.request_stop();
        }
    }
    void raise_if_signalled() const {
        if (signalled_) {
            std::rethrow_exception(signalled_);
        }
    }

    Device& device_;
    const Device::Tick tick_;
    std::exception_ptr signalled_;
};

// Runs `action` on the device's thread while this one waits with the GIL
// released; converting its result back to Python happens after.
template <typename Action>
auto on_device(Device& device, Action&& action) {
    using Result = std::invoke_result_t<Action&, Device&>;
    // Last out: what the call logged reaches Python with the GIL held again.
    const LogDelivery deliver;
    // Declared before the GIL is released and so destroyed after it is back: signalled_ may hold a
    // Python exception, whose reference count needs the GIL.
    SignalWatch watch(device);
    py::gil_scoped_release release;
    if constexpr (std::is_void_v<Result>) {
        watch.finish([&] { device.call(action, watch.tick()); });
    } else {
        std::optional<Result> result;
        watch.finish([&] { result.emplace(device.call(action, watch.tick())); });
        // Reached when nothing was thrown, so the optional is filled. The value is returned before
        // the GIL is back, so an action must give a C++ value and no Python object.
        return std::move(*result);
    }
}

// One firmware's link, measured by link_test().
py::dict link_measure_dict(const FirmwareLink& link) {
    py::dict out;
    for (const auto& [key, figure] : link_figures(link)) {
        out[py::str(key.data(), key.size())] =
            std::visit([](const auto& value) { return py::cast(value); }, figure);
    }
    return out;
}

py::dict link_test(Device& device, int echoes, int burst) {
    // Both ends are included: 1 and the maximum pass, while 0 or one above the maximum raises
    // ValueError before the device is asked anything, so a bad count does not cost it a restart.
    if (echoes < 1 || echoes > MAX_LINK_ECHOES || burst < 1 || burst > MAX_LINK_BURST) {
        throw py::value_error(fmt::format("link_test needs 1 to {} echoes and a burst of 1 to {}",
                                          MAX_LINK_ECHOES, MAX_LINK_BURST));
    }
    const LinkTestReport report =
        on_device(device, [&](Device& dev) { return dev.link_test(echoes, burst); });
    py::dict result;
    result["app"] = link_measure_dict(report.app);
    result["bootloader"] = link_measure_dict(report.bootloader);
    result["line"] = describe(report);
    return result;
}

// A progress callback of the library for a script. It runs on the device's
// thread: it ends the upload when a Ctrl+C asked the device to stop, and
// calls the script's callable, if any, with the GIL held; an exception the
// callable raises ends the upload too and is passed on.
ProgressCallback percent_callback(Device& device, py::handle progress) {
    // The callback holds a bare handle: std::function may be copied on a thread without the GIL,
    // where a py::object would change a reference count. The caller's own reference keeps the
    // callable alive, since on_device() waits for the upload to end.
    return [&device, progress](int percent) {
        // Asked before the callable is run, so no progress call follows a stop.
        // SignalWatch::finish() swaps this failure for the exception of the signal that asked for
        // it.
        if (device.stop_requested()) {
            throw VelkFailure(FailureKind::Stopped, "the upload was stopped");
        }
        if (!progress.is_none()) {
            py::gil_scoped_acquire gil;
            deliver_log();
            progress(percent);
        }
    };
}

// A file holding bytes a script gave, for the library's file-based upload;
// removed when it goes out of scope.
class TemporaryFile {
public:
    // Creates the file, writes the data and closes it, so the library can open it by path. Empty
    // data passes: fwrite() returns 0, which equals the size, and an empty file is left.
    explicit TemporaryFile(const Bytes& data) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velk-sound-XXXXXX");
        // mkstemp() overwrites the six X in place with a unique name and creates the file, so it
        // needs the string's own buffer, and path_ is taken from it afterwards.
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            throw VelkFileError("cannot create a temporary file for the sound");
        }
        path_ = pattern;
        // From here the stream owns the descriptor and fclose() closes it; if fdopen() failed, the
        // descriptor is still ours and is closed directly below.
        std::FILE* file = fdopen(fd, "wb");
        const bool written =
            file != nullptr && std::fwrite(data.data(), 1, data.size(), file) == data.size();
        // fclose() writes out what is still buffered, so a full disk may show up here and not in
        // fwrite(); its result counts as part of the write.
        const bool closed = file != nullptr ? std::fclose(file) == 0 : ::close(fd) == 0;
        if (!written || !closed) {
            // A constructor that throws gets no destructor call, so the file is removed by hand.
            std::filesystem::remove(path_);
            throw VelkFileError("cannot write the temporary file for the sound");
        }
    }
    ~TemporaryFile() {
        // The overload with an error code reports a file that cannot be removed without throwing;
        // an exception leaving a destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What flash() hands to a script: plain values taken from the outcome and the file, so it stays
// readable after the device is closed or dropped.
struct FlashResult {
    std::string outcome;  // "verified" or "skipped", the record's words
    bool already_current = false;
    std::string path;
    std::string device;
    // Kept as text; the Python property turns it into a tuple, or None when it is not dotted
    // numbers.
    std::string software_version;
    std::string md5;
    std::uint32_t firmware_size = 0;
    std::size_t image_bytes = 0;
    std::size_t blocks = 0;
    std::size_t bytes_written = 0;
    int write_window = 0;  // 0: nothing was written
    bool fell_back = false;
    double seconds = 0;
    double write_bytes_per_second = 0;
    bool stayed_in_bootloader = false;
    std::string release_state;  // "trusted", "no_release", ...
    std::string signed_by;      // "Signed by NAME (key ID)" or "Unsigned..."
};

// Works in four steps: check the arguments with the GIL held, load the file and open the record
// with it released, run the upload, then turn the outcome into a record line and either a
// FlashResult or an exception. Exceptions from script code during the upload are parked in
// script_error and rethrown at the end.
FlashResult flash(Device& device, const std::filesystem::path& path, const py::object& progress,
                  bool stay_in_bootloader, bool skip_if_current, const py::object& record_path,
                  const py::object& window_arg, const std::vector<std::filesystem::path>& trusted,
                  bool allow_downgrade, const py::object& release_path) {
    // Every argument is checked before the device is touched: a callback
    // that cannot take (stage, percent) would otherwise fail only once the
    // device had been reset into its bootloader, and leave it there.
    int window = WRITE_WINDOW_AUTO;
    // "auto" leaves WRITE_WINDOW_AUTO in place. Another string, such as "8", is not an int and
    // ends in the TypeError below.
    if (!(py::isinstance<py::str>(window_arg) && window_arg.cast<std::string>() == "auto")) {
        // In Python bool is a subclass of int, so without the second test True would pass as a
        // window of 1.
        if (!py::isinstance<py::int_>(window_arg) || py::isinstance<py::bool_>(window_arg)) {
            throw py::type_error(
                fmt::format("window must be an int from 1 to {} or \"auto\"", MAX_WRITE_WINDOW));
        }
        // Compared while still 64 bits wide: 4294967297 is refused as too large, where narrowing
        // it to a 32-bit int first would leave 1.
        const long long asked = window_arg.cast<long long>();
        if (asked < 1 || asked > MAX_WRITE_WINDOW) {
            throw py::value_error(
                fmt::format("window must be 1 to {} or \"auto\", not {}", MAX_WRITE_WINDOW, asked));
        }
        window = static_cast<int>(asked);
    }
    if (!progress.is_none()) {
        if (PyCallable_Check(progress.ptr()) == 0) {
            throw py::type_error("progress must be a callable taking (stage, percent), or None");
        }
        // Stays a null object when inspect cannot give a signature, and the trial binding is then
        // skipped.
        py::object signature;
        try {
            signature = py::module_::import("inspect").attr("signature")(progress);
        } catch (const py::error_already_set&) {
            // A callable whose signature Python cannot tell (some built-ins)
            // is taken on trust.
        }
        if (signature) {
            try {
                // bind() matches the arguments as a call would, without running the callable:
                // `lambda percent: None` fails here, while `lambda *args: None` passes.
                signature.attr("bind")("write", 0);
            } catch (const py::error_already_set& error) {
                throw py::type_error("progress must accept two arguments, (stage, percent): " +
                                     std::string(py::str(error.value())));
            }
        }
    }
    ensure_qt_application();
    // Declared outside the block that releases the GIL, so it goes out of scope with the GIL held,
    // after a throw too.
    const LogDelivery deliver;
    // What a callback raised or a signal handler reported; raised once the
    // worker has stopped.
    std::exception_ptr script_error;
    UploadHooks hooks;
    // Called during the upload, when this thread has given up the GIL, so the hook takes it back
    // before it calls into Python. It captures this function's locals by reference and must not be
    // kept beyond device.flash().
    hooks.progress = [&](const UploadProgress& step) {
        // After the first exception the callable is left alone: calling it again could replace the
        // error the script is to see.
        if (script_error || progress.is_none()) {
            return;
        }
        py::gil_scoped_acquire gil;
        deliver_log();
        try {
            const std::string_view stage = upload_stage_name(step.stage);
            progress(py::str(stage.data(), stage.size()), step.percent);
        } catch (...) {
            // Parked here so that it does not unwind through the event loop; interrupted() reports
            // it when next asked, and flash() rethrows it after the upload.
            script_error = std::current_exception();
        }
    };
    // Python runs signal handlers only between bytecodes of the main
    // thread, which is waiting in the upload's event loop here: run them
    // now, so that Ctrl+C stops the upload and raises KeyboardInterrupt.
    hooks.interrupted = [&] {
        // Answered first, without the GIL: once an error is parked, the answer stays true and no
        // further signal is taken.
        if (script_error) {
            return true;
        }
        py::gil_scoped_acquire gil;
        deliver_log();
        // Nonzero when a handler raised; that error is then taken out of Python and parked. On a
        // thread other than the main one the check returns 0, so Ctrl+C goes unnoticed there.
        if (PyErr_CheckSignals() != 0) {
            script_error = std::make_exception_ptr(py::error_already_set());
        }
        return static_cast<bool>(script_error);
    };
    std::shared_ptr<const FirmwareFile> firmware;
    std::unique_ptr<RecordFile> record;
    UnitOutcome outcome;
    {
        py::gil_scoped_release release;
        // The file and the record first: a bad file must not cost the device
        // its application, what was checked is what the worker writes, and a
        // record that cannot be written stops the upload before it begins.
        std::vector<std::string> trust;
        // Already converted to C++ paths by pybind11, so they can be read without the GIL;
        // record_path and release_path are still Python objects and need it for their casts.
        for (const auto& key : trusted) {
            trust.push_back(key.string());
        }
        std::string release_file;
        if (!release_path.is_none()) {
            py::gil_scoped_acquire gil;
            release_file = release_path.cast<std::filesystem::path>().string();
        }
        firmware = load_released_firmware(path.string(), release_file,
                                          default_release_policy(trust, allow_downgrade));
        if (!record_path.is_none()) {
            std::string where;
            {
                py::gil_scoped_acquire gil;
                where = record_path.cast<std::filesystem::path>().string();
            }
            try {
                record =
                    std::make_unique<RecordFile>(where, std::string("velk-python ") + VELK_VERSION);
            } catch (const RecordError& error) {
                // A RecordError is passed on under the kind BadFile. The closing words hold
                // because device.flash() has not been called yet.
                throw ClassifiedFailure(Failure{FailureKind::BadFile,
                                                std::string(error.what()) + "; nothing was flashed",
                                                std::nullopt, std::nullopt});
            }
        }
        // The empty tick means signals are not looked at while the link is opened and handed over;
        // Ctrl+C stays pending in Python until interrupted() is first asked. A device that cannot
        // be opened throws from here, while a failure found in the upload's report is handled
        // below.
        outcome = device.flash(firmware, stay_in_bootloader, skip_if_current, hooks, {}, window);
    }
    // Comes before the outcome is looked at, so the script gets its own exception and not the
    // failure of the upload it stopped.
    if (script_error) {
        std::rethrow_exception(script_error);
    }
    // Made with or without a record file: its stage, address and outcome words also serve the
    // exceptions and the result below.
    const UnitRecord line = record_of(outcome);
    std::optional<std::string> unrecorded;
    if (record) {
        try {
            record->append(line);
        } catch (const RecordError& error) {
            // Kept for later, so that a failed upload still raises its own failure; this text is
            // then added to that message.
            unrecorded = error.what();
        }
    }
    const UploadReport& report = outcome.report;
    if (report.failure) {
        ClassifiedFailure failure(*report.failure);
        failure.stage = line.stage;
        failure.address = line.address;
        if (unrecorded) {
            failure.failure.message += "; and its record line was not written: " + *unrecorded;
        }
        throw failure;
    }
    // The upload itself succeeded at this point, yet the call raises, and the message tells both,
    // as in "the upload ended verified, but its record line was not written: ...". A script must
    // not read this BadFile as a device left unflashed.
    if (unrecorded) {
        throw ClassifiedFailure(Failure{FailureKind::BadFile,
                                        "the upload ended " + line.outcome +
                                            ", but its record line was not written: " + *unrecorded,
                                        std::nullopt, std::nullopt});
    }
    FlashResult result;
    result.outcome = line.outcome;
    result.already_current = report.already_current;
    result.path = firmware->path;
    result.device = report.device;
    result.software_version = report.software_version;
    result.md5 = to_hex(firmware->md5);
    result.firmware_size = firmware->firmware_size;
    result.image_bytes = firmware->image.size();
    result.blocks = firmware->blocks();
    result.bytes_written = report.bytes_written;
    result.write_window = report.write_window;
    result.fell_back = report.write_fell_back;
    result.seconds = report.seconds;
    // Counts the whole image, not bytes_written: 262144 bytes in 8 s of writing give 32768. A
    // write time of 0 gives a rate of 0 instead of a division by zero.
    result.write_bytes_per_second =
        report.write_seconds > 0
            ? static_cast<double>(firmware->image.size()) / report.write_seconds
            : 0;
    // The caller's request, copied; the device is not asked for it.
    result.stayed_in_bootloader = stay_in_bootloader;
    // This line and the next dereference `release`, so load_released_firmware() must have filled
    // it, for an unsigned file too.
    result.release_state = std::string(release_state_name(firmware->release->status.state));
    result.signed_by = firmware->release->status.summary();
    return result;
}

// What flash_check() found: the device's digest over the file's span
// beside the file's own.
struct FlashCheck {
    bool matches = false;
    std::string path;
    std::uint32_t firmware_size = 0;
    std::string md5;         // the file's header digest
    std::string device_md5;  // the device's, over the first firmware_size bytes
};

FlashCheck flash_check(Device& device, const std::filesystem::path& path) {
    // Read and checked whole by the one reader before the device is asked:
    // a file an upload would refuse is refused here too, with nothing sent.
    const FirmwareFile firmware = [&] {
        // The lambda bounds the release to the reading and lets `firmware` be const. The GIL must
        // be held again before on_device(), which releases it itself.
        py::gil_scoped_release release;
        return load_firmware_file(path.string());
    }();
    const Bytes device_md5 = on_device(
        device, [&](Device& dev) { return dev.bootloader("flash_check").flash_digest(firmware); });
    // Filled by position, so the order must follow the struct: the last two are both strings and
    // would swap without a compile error.
    return FlashCheck{device_md5 == firmware.md5, firmware.path, firmware.firmware_size,
                      to_hex(firmware.md5), to_hex(device_md5)};
}

void write_sound(Device& device, long long slot, const py::object& source, long long sound_id,
                 const py::object& progress) {
    std::optional<Bytes> data;
    std::string path;
    // Tested before the path cast, because pybind11 also takes bytes as a path: b"abc" would
    // otherwise be looked up as a file named abc.
    if (PyObject_CheckBuffer(source.ptr()) != 0) {
        data = from_buffer(source);
    } else {
        path = source.cast<std::filesystem::path>().string();
    }
    on_device(device, [&](Device& dev) {
        // Asked for first, so a device in its bootloader is refused before a temporary file is
        // made.
        VelkCommonCommands& app = dev.application("write_sound_file");
        // Lives inside the action, so the file is removed on the device's thread once the upload
        // has returned or thrown.
        std::optional<TemporaryFile> file;
        if (data) {
            file.emplace(*data);
        }
        app.write_sound_file(slot, file ? file->path() : path, sound_id, 0, 0, 0,
                             percent_callback(dev, progress));
    });
}

void set_param(Device& device, long long number, const py::object& value) {
    // The value's Python type decides the encoding, as its C++ type does in
    // the library: bool and int as 16 bits, float as a float (even 2.0),
    // bytes sent as they are.
    if (py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value)) {
        // A bool is cast too: True gives 1 and False 0. The cast covers 64 bits; fitting the
        // number into 16 is left to the library's set_param().
        const long long integer = value.cast<long long>();
        on_device(device,
                  [&](Device& dev) { dev.application("set_param").set_param(number, integer); });
    } else if (py::isinstance<py::float_>(value)) {
        const double real = value.cast<double>();
        on_device(device,
                  [&](Device& dev) { dev.application("set_param").set_param(number, real); });
    } else if (PyObject_CheckBuffer(value.ptr()) != 0) {
        const Bytes raw = from_buffer(value);
        on_device(device, [&](Device& dev) {
            VelkCommonCommands& app = dev.application("set_param");
            // Built by hand instead of through the library's set_param(): the encoded number
            // first, then the bytes as given.
            app.connect.exchange(VelkCommonCommands::COMMAND_SET_PARAM,
                                 concat({int16_to_bytes(number, "parameter number"), raw}));
        });
    } else {
        // Reached without any contact with the device; a string such as "5" is refused as a str
        // and not parsed.
        throw py::type_error("set_param: the value must be an int, a float or bytes, not " +
                             py::str(py::type::of(value).attr("__name__")).cast<std::string>());
    }
}

// A reply decoded by its row's shape, as the Python value a script expects.
py::object reply_to_python(const ReplyValue& reply) {
    // Each branch is chosen at compile time from the type the variant holds. It makes Python
    // objects, so it must run after on_device() has returned, with the GIL held.
    return std::visit(
        [](const auto& value) -> py::object {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::monostate>) {
                return py::none();
            } else if constexpr (std::is_same_v<Value, float>) {
                return py::float_(to_python(value));
            } else if constexpr (std::is_same_v<Value, std::uint64_t> ||
                                 std::is_same_v<Value, int>) {
                return py::int_(value);
            } else if constexpr (std::is_same_v<Value, std::string>) {
                return py::str(value);
            } else if constexpr (std::is_same_v<Value, Bytes>) {
                return to_python(value);
            } else {
                // What is left is taken for a sequence of numbers: a new alternative in ReplyValue
                // must have size() and operator[], or get its own branch above.
                return to_python_tuple(value);
            }
        },
        reply);
}

// Sends a table command on the device's thread: to the application's set
// when only the application answers it (a device in its bootloader is
// refused by name), to whichever set is open otherwise.
template <typename... Numbers>
py::object run_row(Device& device, const protocol::Command& row, Numbers... numbers) {
    // The extra 0LL keeps the array from having no elements, which standard C++ does not allow,
    // when the row takes no arguments. With two numbers the array holds three entries.
    const ArgumentValue arguments[] = {ArgumentValue(static_cast<long long>(numbers))...,
                                       ArgumentValue(0LL)};
    // Leaves the extra entry out: for two numbers the span covers entries 0 and 1, for none it is
    // empty. It points into this function's stack, which stands until on_device() returns.
    const std::span<const ArgumentValue> given(arguments, sizeof...(Numbers));
    return reply_to_python(on_device(device, [&](Device& dev) {
        VelkGeneralCommands& commands = row.answered_by == protocol::AnsweredBy::Application
                                            ? dev.application(row.method)
                                            : dev.commands();
        return commands.run(row, given);
    }));
}

// Device.command(name, *arguments): any row of the table by its operation's
// name, so that a command the table gains is there for scripts at once.
py::object run_named(Device& device, const std::string& name, const py::args& given) {
    // Null for a name no row has; the call then ends before the device is asked.
    const protocol::Command* row = protocol::find_method(name);
    if (row == nullptr) {
        throw std::invalid_argument("no device command is called '" + name + "'");
    }
    // Converted here, while the GIL is held, and by their own type instead of the row's: 2 becomes
    // an integer argument, 2.0 a double and True a 1.
    std::vector<ArgumentValue> arguments;
    for (const py::handle item : given) {
        if (py::isinstance<py::bool_>(item) || py::isinstance<py::int_>(item)) {
            arguments.emplace_back(item.cast<long long>());
        } else if (py::isinstance<py::float_>(item)) {
            arguments.emplace_back(item.cast<double>());
        } else if (PyObject_CheckBuffer(item.ptr()) != 0) {
            arguments.emplace_back(from_buffer(py::reinterpret_borrow<py::buffer>(item)));
        } else {
            throw py::type_error(name + ": an argument must be an int, a float or bytes, not " +
                                 py::str(py::type::of(item).attr("__name__")).cast<std::string>());
        }
    }
    return reply_to_python(on_device(device, [&](Device& dev) {
        VelkGeneralCommands& commands = row->answered_by == protocol::AnsweredBy::Application
                                            ? dev.application(row->method)
                                            : dev.commands();
        return commands.run(*row, arguments);
    }));
}

// The Device method of a table row: named and documented by the row, one
// integer keyword per argument field. The row's strings are literals, so
// their data outlives the binding.
void bind_row(py::class_<Device, DeviceHolder>& cls, const protocol::Command& row) {
    // Handed to pybind11 as C strings, so the row's text must end in a null, as a whole literal
    // does and a slice of one need not.
    const char* name = row.method.data();
    const char* doc = row.python_doc.data();
    const auto keyword = [&row](std::size_t i) { return py::arg(row.arguments[i].name.data()); };
    // pybind11 reads the number of parameters from the lambda's signature at compile time, so each
    // count needs a lambda of its own.
    switch (row.argument_count()) {
        case 0:
            // The row is captured by reference for as long as the method exists, so it must be one
            // that lives as long as the module.
            cls.def(
                name, [&row](Device& device) { return run_row(device, row); }, doc);
            break;
        case 1:
            cls.def(
                name, [&row](Device& device, long long a) { return run_row(device, row, a); },
                keyword(0), doc);
            break;
        case 2:
            cls.def(
                name,
                [&row](Device& device, long long a, long long b) {
                    return run_row(device, row, a, b);
                },
                keyword(0), keyword(1), doc);
            break;
        default:
            // Thrown while the module is being set up, so a documented row with three arguments
            // shows up at import. Such a row needs a case here, or an empty python_doc and a call
            // through command().
            throw std::logic_error("a Python method from the table takes at most two arguments: " +
                                   std::string(row.method));
    }
}

void bind_sound_info_and_result(py::module_& m) {
    py::class_<SoundInfo>(m, "SoundInfo", "What a sound slot holds.")
        .def_property_readonly("id", &SoundInfo::get_id, "Sound identifier.")
        .def_readonly("size", &SoundInfo::size, "Length of the sound in bytes.")
        .def_readonly("pos", &SoundInfo::pos, "Position in the device's sound memory.")
        .def_readonly("model_id", &SoundInfo::model_id)
        .def_readonly("version_major", &SoundInfo::version_major)
        .def_readonly("version_minor", &SoundInfo::version_minor)
        .def("__repr__", [](const SoundInfo& info) {
            return fmt::format("<velk.SoundInfo id={} size={} pos={}>", info.get_id(), info.size,
                               info.pos);
        });

    py::class_<FlashResult>(m, "FlashResult",
                            "A firmware upload that ended verified: the device's digest matched "
                            "the file's.")
        .def_readonly("outcome", &FlashResult::outcome,
                      "'verified', or 'skipped' when skip_if_current found the image already "
                      "there (nothing erased or written): the record's words. Every other "
                      "outcome raises.")
        .def_readonly("already_current", &FlashResult::already_current,
                      "The device held the image already and was left unwritten.")
        .def_readonly("path", &FlashResult::path)
        .def_readonly("device", &FlashResult::device,
                      "The name the device answered with at the end ('Velk Bootloader' with "
                      "stay_in_bootloader).")
        .def_property_readonly(
            "software_version",
            [](const FlashResult& result) { return version_tuple(result.software_version); },
            "The device's software version at the end, or None.")
        .def_readonly("md5", &FlashResult::md5, "The file's digest, lowercase hex.")
        .def_readonly("firmware_size", &FlashResult::firmware_size)
        .def_readonly("image_bytes", &FlashResult::image_bytes)
        .def_readonly("blocks", &FlashResult::blocks)
        .def_readonly("bytes_written", &FlashResult::bytes_written)
        .def_readonly("write_window", &FlashResult::write_window,
                      "Block writes in flight the write began with; 0 when nothing was written.")
        .def_readonly("fell_back", &FlashResult::fell_back,
                      "A reply went missing or broke, and the rest went one block at a time "
                      "(with window='auto', a broken burst of echoes: all of it).")
        .def_readonly("seconds", &FlashResult::seconds, "Whole upload, restarts included.")
        .def_readonly("write_bytes_per_second", &FlashResult::write_bytes_per_second)
        .def_readonly("stayed_in_bootloader", &FlashResult::stayed_in_bootloader)
        .def_readonly("release_state", &FlashResult::release_state,
                      "The file's release: 'trusted', or with no trusted key 'no_release', "
                      "'not_signed', 'untrusted_key', ...")
        .def_readonly("signed_by", &FlashResult::signed_by,
                      "'Signed by NAME (key ID)', or 'Unsigned' and why.")
        .def("__repr__", [](const FlashResult& result) {
            return fmt::format("<velk.FlashResult {} {} ({} bytes) on {} in {:.1f} s>",
                               result.outcome, result.path, result.image_bytes, result.device,
                               result.seconds);
        });
}

// Bound with a truth value, so `if dev.flash_check(path):` tests the digests; without __bool__ the
// object would count as true even when they differ.
void bind_flash_check(py::module_& m) {
    py::class_<FlashCheck>(m, "FlashCheck",
                           "What flash_check() found: whether the device holds the file's "
                           "image, by the device's own digest. True in a test when it does.")
        .def_readonly("matches", &FlashCheck::matches,
                      "The device's digest equals the file's: it holds the image.")
        .def_readonly("path", &FlashCheck::path)
        .def_readonly("firmware_size", &FlashCheck::firmware_size,
                      "The header's size field: the bytes the device digested.")
        .def_readonly("md5", &FlashCheck::md5, "The file's digest, lowercase hex.")
        .def_readonly("device_md5", &FlashCheck::device_md5,
                      "The device's digest of its first firmware_size bytes, lowercase hex.")
        .def("__bool__", [](const FlashCheck& check) { return check.matches; })
        .def("__repr__", [](const FlashCheck& check) {
            return fmt::format("<velk.FlashCheck {} {}: file md5 {}, device md5 {}>", check.path,
                               check.matches ? "matches" : "differs", check.md5, check.device_md5);
        });
}

// `closed`, `port` and the repr read remembered state and do not wait for the device; members that
// need it go through on_device() or flash(). Results are converted to Python outside on_device(),
// when the GIL is back.
void bind_device_class(py::module_& m) {
    py::class_<Device, DeviceHolder> cls(
        m, "Device",
        "An open Velk device (made by velk.connect()).\n\n"
        "Every call is one exchange or more with the device, done on the "
        "device's own thread while the calling one waits with the GIL released; "
        "calls from several threads take turns, and a device may be used, closed "
        "or dropped from any thread. Ctrl+C is raised once a call has ended (a "
        "sound upload stops at its next block). A link that dropped "
        "(a restart, an upload, an unplugged cable) is opened again on the next "
        "call, waiting up to the timeout given to connect(). A context manager: "
        "`with velk.connect() as dev:` closes the port at the end.");
    // Gives back the same Python object: pybind11 finds the instance already registered for this
    // address, so nothing is copied, which Device forbids anyway.
    cls.def("__enter__", [](Device& device) -> Device& { return device; })
        .def("__exit__",
             [](Device& device, const py::args&) {
                 // Closes whether the block ended normally or by an exception, and waits its turn
                 // behind a call from another thread.
                 on_device(device, [](Device& dev) { dev.close(); });
                 // False lets an exception from the `with` block go on.
                 return false;
             })
        .def(
            "close", [](Device& device) { on_device(device, [](Device& dev) { dev.close(); }); },
            "Closes the port; later calls raise velk.LinkLost.")
        .def_property_readonly(
            "closed", [](Device& device) { return device.closed(); }, "Whether close() was called.")
        .def_property_readonly(
            "port", [](Device& device) { return device.last_port(); },
            "The port the device was last found on.")
        .def_property_readonly(
            "name",
            [](Device& device) {
                // Goes through commands(), so reading it can open the link again and wait, unlike
                // `port`; on a closed device it raises.
                return on_device(device, [](Device& dev) { return dev.name(); });
            },
            "The name the device gave when its link was opened: 'Velk Tank', 'Velk Unit' or "
            "'Velk Bootloader'.")
        .def_property_readonly(
            "in_bootloader",
            [](Device& device) {
                return on_device(device, [](Device& dev) { return dev.in_bootloader(); });
            },
            "Whether the device runs its bootloader.")
        .def_property_readonly(
            "uid",
            [](Device& device) {
                return to_python(
                    on_device(device, [](Device& dev) { return dev.commands().get_uid(); }));
            },
            "The device's unique ID (bytes), asked from the device.")
        .def_property_readonly(
            "uid_hex",
            [](Device& device) {
                return to_hex(
                    on_device(device, [](Device& dev) { return dev.commands().get_uid(); }));
            },
            "The unique ID as lowercase hex.")
        .def_property_readonly(
            "software_version",
            [](Device& device) {
                // Firmware 1.2.3 comes out as (1, 2, 3). The tuple is built after on_device() has
                // returned, since making it needs the GIL.
                return to_python_tuple(on_device(
                    device, [](Device& dev) { return dev.commands().get_software_version(); }));
            },
            "(major, minor, build) of the firmware running now.")
        .def_property_readonly(
            "hardware_version",
            [](Device& device) {
                return to_python_tuple(on_device(
                    device, [](Device& dev) { return dev.commands().get_hardware_version(); }));
            },
            "(product, major, minor, patch); the bootloader refuses it (DeviceRefused).")
        .def(
            "ping",
            [](Device& device) {
                return on_device(device, [](Device& dev) { return dev.commands().ping(); });
            },
            "Sends an echo: True when the device echoed it unchanged. A device that does not "
            "answer raises.")
        .def(
            "reset", [](Device& device) { on_device(device, [](Device& dev) { dev.reset(); }); },
            "Resets the device and returns once its application answers again.")
        .def(
            "enter_bootloader",
            [](Device& device) { on_device(device, [](Device& dev) { dev.enter_bootloader(); }); },
            "Resets the device into its bootloader and keeps it there (confirms a device "
            "already in it).")
        .def(
            "go_to_app",
            [](Device& device) { on_device(device, [](Device& dev) { dev.go_to_app(); }); },
            "Sends a device in its bootloader on to its application and returns once it "
            "answers; nothing for a device already in it.")
        .def("flash", &flash, py::arg("path"), py::arg("progress") = py::none(),
             py::arg("stay_in_bootloader") = false, py::arg("skip_if_current") = false,
             py::arg("record") = py::none(), py::arg("window") = py::str("auto"),
             py::arg("trusted") = std::vector<std::filesystem::path>{},
             py::arg("allow_downgrade") = false, py::arg("release") = py::none(),
             "Uploads a firmware file (.velkf) exactly as the window and `velk flash` do: the "
             "file is checked whole first (velk.BadFile, nothing sent), then the device is "
             "reset into its bootloader, erased, written and asked for the MD5 of what it "
             "holds. Returns a FlashResult once the digest matched and the device answers from "
             "its application again (or from its bootloader with stay_in_bootloader); raises "
             "velk.DigestMismatch, velk.DeviceRefused, velk.LinkLost, ... otherwise.\n\n"
             "progress(stage, percent) is called with stage 'bootloader', 'erase', 'write', "
             "'verify' or 'app'; ('app', 100) comes once the device answers in its application "
             "(or, kept in its bootloader, once the digest matched). Ctrl+C stops the upload (the "
             "device stays in its "
             "bootloader) and raises KeyboardInterrupt; so does an exception raised by "
             "progress, which is passed on.\n\n"
             "skip_if_current: in the bootloader, before erasing, a device whose digest already "
             "matches the file's is left unwritten (outcome 'skipped'), as `velk flash "
             "--skip-if-current` does. record: a file to append the attempt's JSON line to, the "
             "line `velk flash --record` writes (opened before the device is touched: "
             "velk.BadFile when it cannot be). A failed upload's exception has `stage` (where "
             "it ended) and, in the write, `address`.\n\n"
             "window: block writes in flight at once (1 to 64), as `velk flash --window`, or "
             "'auto', the default: chosen by a burst of echoes in the bootloader before the "
             "erase (any echo lost: 1). At the first missing reply the upload goes on with one; "
             "the result's write_window and fell_back say how it went. 1 waits for each reply "
             "before the next block.\n\n"
             "Signed releases, as `velk flash`: trusted is a list of minisign public key files "
             "trusted besides /etc/velk/trusted-keys/ and ~/.config/velk/trusted-keys/. Where "
             "any key is trusted, only a release signed by one (PATH.release, or release=) is "
             "flashed, checked against the unit before the erase; anything else raises "
             "velk.ReleaseRefused with nothing erased. allow_downgrade flashes a release older "
             "than what the unit runs. A unit that reports another version than the release's "
             "afterwards raises velk.VersionMismatch.")
        .def("flash_check", &flash_check, py::arg("path"),
             "Asks the device, in its bootloader, for the MD5 of its first firmware_size bytes "
             "(the file's size field) and compares it with the file's digest, writing nothing: "
             "a FlashCheck, true when the device holds the file's image. The file is read and "
             "checked whole first, as flash() reads it: one it would refuse raises velk.BadFile "
             "with nothing sent. A device in its application raises velk.WrongDevice: "
             "enter_bootloader() takes it there, go_to_app() back.")
        .def(
            "readline",
            [](Device& device) {
                // commands() comes first, so after a drop the read is made on a newly opened link.
                return to_python(on_device(
                    device, [](Device& dev) { return dev.commands().connect.readline(); }));
            },
            "Reads what the device sent that no exchange took (its text output, a reply that "
            "came too late), up to and including the next line feed, or whatever arrived within "
            "the link's read timeout of one second: bytes, b'' when nothing came. A port that "
            "fails meanwhile raises velk.LinkLost.")
        .def("link_test", &link_test, py::arg("echoes") = DEFAULT_LINK_ECHOES,
             py::arg("burst") = DEFAULT_LINK_BURST,
             "Measures the link without touching the flash, as `velk link-test` does: "
             "`echoes` echoes timed one after the other and a burst of `burst` echoes sent "
             "back to back, in the application and in the bootloader; the device ends where "
             "it began. Returns {'app': {...}, 'bootloader': {...}, 'line': str}, each with "
             "echoes, answered, median_ms, p90_ms, max_ms, burst_sent, burst_answered and "
             "busy ('queue': the device keeps requests that arrive while it is busy, 'drop': "
             "it loses them).")
        .def("set_param", &set_param, py::arg("number"), py::arg("value"),
             "Writes parameter `number`. The value's type decides the encoding: bool and int "
             "as 16 bits (0..65535), float as single precision (even 2.0), bytes as they are.")
        .def(
            "get_sound_info",
            [](Device& device, long long slot) {
                return on_device(device, [&](Device& dev) {
                    return dev.application("get_sound_info").get_sound_info(slot);
                });
            },
            py::arg("slot"), "What sound slot `slot` holds, or None for an empty slot.")
        .def("write_sound_file", &write_sound, py::arg("slot"), py::arg("source"),
             py::arg("sound_id"), py::arg("progress") = py::none(),
             "Uploads a sound into slot `slot` under `sound_id`: `source` is a path or "
             "bytes, sent unchanged. progress(percent) is called with each new percentage, "
             "on the device's own thread with the GIL held; an exception it raises stops the "
             "upload and is passed on, and so does Ctrl+C (KeyboardInterrupt). The blocks "
             "sent stay on the device.")
        .def(
            "write_hardware_version",
            [](Device& device, long long product, long long major, long long minor,
               long long patch) {
                return to_python(on_device(device, [&](Device& dev) {
                    return dev.application("write_hardware_version")
                        .write_hardware_version(product, major, minor, patch);
                }));
            },
            py::arg("product"), py::arg("major"), py::arg("minor"), py::arg("patch"),
            "Writes the hardware version; returns the device's reply (bytes).")
        .def(
            "read_flash",
            [](Device& device, long long addr, long long length) {
                return to_python(on_device(device, [&](Device& dev) {
                    return dev.application("read_flash").read_flash(addr, length);
                }));
            },
            py::arg("addr") = 0, py::arg("length") = 256,
            "`length` bytes of the device's flash from `addr`.")
        .def(
            "jump_to_stm_bootloader",
            [](Device& device) {
                // The session is dropped but the device is not marked closed, so a later call
                // looks for it again.
                on_device(device, [](Device& dev) { dev.jump_to_stm_bootloader(); });
            },
            "Starts the STM32 ROM bootloader; the serial port goes away.")
        .def("__repr__", [](Device& device) {
            // Built from the last port and name seen, which have a mutex of their own, so printing
            // a device neither waits for a running call nor opens a link, and works after close().
            if (device.closed()) {
                return fmt::format("<velk.Device {} on {}, closed>", device.last_name(),
                                   device.last_port());
            }
            return fmt::format("<velk.Device {} on {}>", device.last_name(), device.last_port());
        });
    cls.def("command", &run_named, py::arg("name"),
            "Sends the device command the library calls `name` (as 'get_free_mem' or "
            "'get_param'), with its arguments in the request's order: an int for a number, an int "
            "or a float for a parameter's value, bytes for data. Returns the reply decoded as the "
            "command's table declares it: None, an int, a float, a str, bytes or a tuple. An "
            "unknown name, or arguments that do not fit the command, raise velk.UsageError before "
            "anything is sent.");
    // The simple commands, each a method made from its row.
    for (const protocol::Command& row : protocol::COMMAND_TABLE) {
        // A row without python_doc gets no method here and is reached through command() or a
        // method written by hand above.
        if (!row.python_doc.empty()) {
            // `row` refers to the table's element; a loop variable held by value would be gone
            // while the bound lambdas still used it.
            bind_row(cls, row);
        }
    }
}

}  // namespace

void DeviceDeleter::operator()(Device* device) const {
    // Waits until the device's thread has closed the port, with no tick, so nothing is delivered
    // during the wait; deliver_log() has to come after it.
    delete device;
    deliver_log();
}

DeviceHolder open_device(velk::LinkOptions options) {
    // Comes before the Device, whose constructor starts a thread that prepares itself for Qt.
    ensure_qt_application();
    // Owned from the start: if open() throws, the holder's deleter ends the thread and delivers
    // the log.
    DeviceHolder device(new Device(std::move(options)));
    on_device(*device, [](Device& dev) { dev.open(); });
    return device;
}

// The value types come before Device: pybind11 writes each method's signature when it is bound,
// and shows a raw C++ name for a type not registered yet.
void bind_device(py::module_& module) {
    bind_sound_info_and_result(module);
    bind_flash_check(module);
    bind_device_class(module);
}

}  // namespace velk::python
