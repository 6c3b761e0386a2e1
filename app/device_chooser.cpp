#include "app/device_chooser.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>

#include <algorithm>
#include <utility>

#include "connect/interfaces/adapters.h"
#include "connect/logging.h"

namespace velk {

std::vector<ChooserUnit> chooser_units(const std::vector<ProbedDevice>& found,
                                       const std::optional<ChooserUnit>& worker_unit,
                                       const std::optional<Bytes>& chosen) {
    std::vector<ChooserUnit> units;
    const auto listed = [&](const Bytes& uid) {
        return std::any_of(units.begin(), units.end(),
                           [&](const ChooserUnit& unit) { return unit.uid == uid; });
    };
    if (worker_unit && !worker_unit->uid.empty()) {
        units.push_back(*worker_unit);
    }
    for (const ProbedDevice& device : found) {
        // Only a unit that said who it is can be chosen: the worker is bound
        // by UID. On the worker's own port the worker knows better: a scan
        // saw there what the port held before the names moved.
        const bool worker_port =
            worker_unit && QString::fromStdString(device.port.port_obj.path) == worker_unit->port;
        if (device.state != ProbeState::Velk || device.uid.empty() || listed(device.uid) ||
            worker_port) {
            continue;
        }
        units.push_back({device.uid, QString::fromStdString(device.name),
                         QString::fromStdString(device.port.port_obj.path)});
    }
    std::sort(units.begin(), units.end(), [](const ChooserUnit& a, const ChooserUnit& b) {
        return std::tie(a.port, a.uid) < std::tie(b.port, b.uid);
    });
    if (chosen && !listed(*chosen)) {
        units.push_back({*chosen, QString(), QString()});
    }
    return units;
}

bool no_unit_seen(const std::vector<ProbedDevice>& seen) {
    return std::none_of(seen.begin(), seen.end(), [](const ProbedDevice& device) {
        return device.state == ProbeState::Velk || device.state == ProbeState::Busy;
    });
}

QString chooser_text(const ChooserUnit& unit) {
    const QString uid = QString::fromStdString(uid_hex(unit.uid));
    if (unit.port.isEmpty()) {
        return QStringLiteral("uid %1 · not attached").arg(uid);
    }
    return QStringLiteral("%1 · uid %2 · %3").arg(unit.name, uid, unit.port);
}

namespace {

// The end of a UID the firmware window names a unit by: where units of one
// batch differ.
constexpr std::size_t UID_END_DIGITS = 4;

}  // namespace

QString target_text(const ChooserUnit& unit) {
    const QString name = unit.name.isEmpty() ? QStringLiteral("the unit") : unit.name;
    return QStringLiteral("%1 · uid %2")
        .arg(name, QString::fromStdString(uid_end(unit.uid, UID_END_DIGITS)));
}

DeviceChooser::DeviceChooser(DeviceWorker& worker, std::optional<PortSource> source,
                             QWidget* parent)
    : QWidget(parent), _worker(worker), _source(std::move(source)) {
    label = new QLabel(QStringLiteral("Device:"), this);
    combo = new QComboBox(this);
    combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label->setBuddy(combo);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label);
    layout->addWidget(combo, 1);
    hide();

    // Only the person's own choice moves the worker; the list rebuilt by a
    // scan does not.
    QObject::connect(combo, qOverload<int>(&QComboBox::activated), this, &DeviceChooser::_choose);

    auto* signals = _worker.signals();
    QObject::connect(signals, &DeviceWorkerSignals::connected_port, this,
                     [this](const QString& path) { _worker_port = path; });
    QObject::connect(signals, &DeviceWorkerSignals::info, this, [this](const DeviceInfo& info) {
        const auto uid = parse_uid_hex(info.value(QStringLiteral("uid")).toStdString());
        if (!uid) {
            return;
        }
        _worker_unit = ChooserUnit{*uid, info.value(QStringLiteral("name")), _worker_port};
        _refresh();
        _scan();
    });
    QObject::connect(signals, &DeviceWorkerSignals::disconnected, this, [this] {
        // The unit may come back on a port another unit had; the registry
        // asks every port whose occupant changed.
        _worker_unit.reset();
        _refresh();
    });
    // From an upload's first step to its end the worker's unit restarts
    // twice: nothing is probed (a probe holding the port would delay it) and
    // the choice cannot change.
    QObject::connect(signals, &DeviceWorkerSignals::upload_firmware_progress, this, [this] {
        if (!_uploading) {
            _uploading = true;
            _refresh();
        }
    });
    QObject::connect(signals, &DeviceWorkerSignals::upload_firmware_result, this, [this] {
        _uploading = false;
        _refresh();
    });

    _pool.setMaxThreadCount(1);
    _timer.setInterval(DEFAULT_SCAN_INTERVAL);
    QObject::connect(&_timer, &QTimer::timeout, this, &DeviceChooser::_scan);
    if (_source) {
        _timer.start();
    }
}

DeviceChooser::~DeviceChooser() {
    _timer.stop();
    _pool.waitForDone();
}

void DeviceChooser::set_scan_interval(std::chrono::milliseconds interval) {
    _timer.setInterval(interval);
}

void DeviceChooser::stop_scanning() {
    _timer.stop();
    _source.reset();
}

void DeviceChooser::_scan() {
    // Nothing to choose between while an unbound worker looks for the first
    // unit it can get, and a probe then would only get in its way.
    if (!_source || _scanning || _uploading || (!_worker_unit && !_chosen)) {
        return;
    }
    _scanning = true;
    // The process's registry asks a port only when another device sits there
    // (its occupant changed) or, when it did not answer, once its back-off is
    // over: asking opens it, and a unit nobody touches does not change. The
    // port the worker holds is never opened.
    PortRegistry& registry = _worker.port_registry();
    _pool.start([this, &registry, source = *_source] {
        ScanResult result;
        try {
            const std::vector<PortInfo> ports =
                make_serial_adapter(source.serial_class, source.lister)->get_devices();
            for (const PortLook& look : registry.look(ports, source.serial_class)) {
                result.listed.emplace(look.port.port_obj.path, look.occupant);
                // The worker's own: the worker knows better.
                if (look.held) {
                    result.unanswered = true;
                    continue;
                }
                if (const auto& said = look.answer ? look.answer : look.refused) {
                    ProbedDevice device = *said;
                    device.port = look.port;
                    result.probed.push_back(std::move(device));
                } else {
                    result.unanswered = true;
                }
            }
        } catch (const std::exception& error) {
            // The window goes on with what it knew; the next scan tries again.
            logger()->warn("Looking for Velk devices failed: {}", error.what());
        }
        QMetaObject::invokeMethod(
            this, [this, result = std::move(result)] { _scanned(result); }, Qt::QueuedConnection);
    });
}

void DeviceChooser::_scanned(const ScanResult& result) {
    _scanning = false;
    ++_scans;
    // A busy port is most often one the worker is asking whether it holds
    // its unit: what that port held before is still the best guess, and
    // dropping it would hide the chooser until a later look asks again.
    std::set<std::string> busy;
    for (const ProbedDevice& device : result.probed) {
        if (device.state == ProbeState::Busy) {
            busy.insert(device.port.port_obj.path);
        }
    }
    std::erase_if(_known, [&](const auto& entry) {
        const auto listed = result.listed.find(entry.first);
        if (listed == result.listed.end()) {
            return true;
        }
        // Another device took the name (unless the port was busy: the guess
        // stands until it is asked again).
        return listed->second != entry.second.occupant && !busy.contains(entry.first);
    });
    for (const ProbedDevice& device : result.probed) {
        const std::string& path = device.port.port_obj.path;
        if (device.state == ProbeState::Velk || device.state == ProbeState::NotVelk) {
            _known[path] = KnownPort{device, result.listed.at(path)};
        } else if (device.state == ProbeState::Unavailable) {
            _known.erase(path);
        }
    }
    std::vector<ProbedDevice> seen = result.probed;
    for (const auto& entry : _known) {
        seen.push_back(entry.second.device);
    }
    if (_chosen && !_worker_unit && !result.unanswered && no_unit_seen(seen) && !_uploading) {
        // The hub is empty: the next unit plugged in alone is served as ever,
        // whoever it is. Decided on a fresh look at the ports only, never on
        // a unit's restart alone, nor while a port's answer is still to come
        // (the worker asking the port its unit came back on, as it looks for
        // it after a restart).
        _chosen.reset();
        _worker.bind_to_uid(std::nullopt);
    }
    _refresh();
}

void DeviceChooser::_choose(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= _units.size()) {
        return;
    }
    _chosen = _units[static_cast<std::size_t>(index)].uid;
    logger()->info("Device chosen: uid {}", uid_hex(*_chosen));
    _worker.bind_to_uid(_chosen);
    _refresh();
}

void DeviceChooser::_refresh() {
    std::vector<ProbedDevice> found;
    found.reserve(_known.size());
    for (const auto& entry : _known) {
        found.push_back(entry.second.device);
    }
    const auto attached = [&] {
        return std::count_if(_units.begin(), _units.end(),
                             [](const ChooserUnit& unit) { return !unit.port.isEmpty(); });
    };
    _units = chooser_units(found, _worker_unit, _chosen);
    if (!_chosen && _worker_unit && attached() > 1) {
        // A second unit appeared: from now on the window stays with the one
        // it shows, through every reset.
        _chosen = _worker_unit->uid;
        _worker.bind_to_uid(_chosen);
    }

    const QSignalBlocker blocker(combo);
    combo->clear();
    int current = -1;
    for (std::size_t i = 0; i < _units.size(); ++i) {
        combo->addItem(chooser_text(_units[i]));
        if (_chosen && _units[i].uid == *_chosen) {
            current = static_cast<int>(i);
        }
    }
    combo->setCurrentIndex(current);
    combo->setEnabled(!_uploading);
    setVisible(_units.size() > 1);

    // A choice is made only once a second unit is there, and kept until the
    // hub is empty: the firmware window names the unit as long as it stands.
    QString target;
    if (current >= 0) {
        target = target_text(_units[static_cast<std::size_t>(current)]);
    }
    if (target != _target) {
        _target = target;
        Q_EMIT target_changed(_target);
    }
}

}  // namespace velk
