// With several Velk devices attached the window serves the one chosen here.
// The worker is bound to that unit's UID, so a reset, a re-enumeration or two
// ports trading names cannot move the window, or an upload, to another unit.
#pragma once

#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connect/identity.h"
#include "service/device_worker.h"
#include "service/port_registry.h"

class QComboBox;
class QLabel;

namespace velk {

struct ChooserUnit {
    Bytes uid;
    QString name;
    QString port;  // empty: the chosen unit, not attached now
};

// The units to choose from: those found on idle ports, the worker's own (its
// port is busy to a probe, and the worker knows it better), and the chosen
// one even while it is away, so that the choice stays visible. Ordered by
// port, an absent unit last.
std::vector<ChooserUnit> chooser_units(const std::vector<ProbedDevice>& found,
                                       const std::optional<ChooserUnit>& worker_unit,
                                       const std::optional<Bytes>& chosen);

// Whether a look at the ports saw no Velk unit at all. A busy port on the
// Velk IDs leaves it open: the worker itself holds a port while it asks who
// is there, and that may be the very unit chosen.
bool no_unit_seen(const std::vector<ProbedDevice>& seen);

// "Velk Tank · uid 0a1b… · /dev/ttyACM0", or "… · not attached".
QString chooser_text(const ChooserUnit& unit);
// The chosen unit in a few words for the firmware window, "Velk Unit · uid
// …0802" (the end of its UID, where units of one batch differ).
QString target_text(const ChooserUnit& unit);

class DeviceChooser : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds DEFAULT_SCAN_INTERVAL{2000};

    // Without a port source (a link on a scripted adapter) nothing is
    // scanned and the chooser never shows.
    DeviceChooser(DeviceWorker& worker, std::optional<PortSource> source,
                  QWidget* parent = nullptr);
    // Waits for a scan under way: it holds a port open.
    ~DeviceChooser() override;

    void set_scan_interval(std::chrono::milliseconds interval);
    // No more scans: the window is closing and its worker has stopped.
    void stop_scanning();
    const std::vector<ChooserUnit>& units() const { return _units; }
    const std::optional<Bytes>& chosen() const { return _chosen; }
    // A look at the ports is under way (it holds a port open for a moment).
    bool scanning() const { return _scanning; }
    // How many looks at the ports have come to their end.
    std::uint64_t scans() const { return _scans; }

    QLabel* label = nullptr;
    QComboBox* combo = nullptr;

Q_SIGNALS:
    // Where an upload goes: the chosen unit while several are attached,
    // empty while there is one device or none.
    void target_changed(const QString& target);

private:
    struct ScanResult {
        // Every port on the Velk IDs, with who is there now.
        std::map<std::string, PortOccupant> listed;
        // What each idle port's occupant said (or why it was not asked).
        std::vector<ProbedDevice> probed;
        // A listed port with no word of its occupant yet: the worker holds
        // it, or another thread of the process is asking it now.
        bool unanswered = false;
    };
    // What an idle port's occupant said when last asked.
    struct KnownPort {
        ProbedDevice device;
        PortOccupant occupant;
    };

    void _scan();
    void _scanned(const ScanResult& result);
    void _choose(int index);
    void _refresh();

    DeviceWorker& _worker;
    std::optional<PortSource> _source;
    QTimer _timer;
    QThreadPool _pool;
    bool _scanning = false;
    std::uint64_t _scans = 0;
    bool _uploading = false;
    // What idle ports held when last asked, by path (the registry decides
    // when a port is asked again).
    std::map<std::string, KnownPort> _known;
    QString _worker_port;  // from the announcement under way
    std::optional<ChooserUnit> _worker_unit;
    std::optional<Bytes> _chosen;
    std::vector<ChooserUnit> _units;
    QString _target;
};

}  // namespace velk
