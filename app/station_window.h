// The production line's station: the same engine as `velk station`, shown
// for an operator a step away from the screen: one large tile per unit on
// the hub, its verdict in words, an icon and a colour, and the run's
// counters above them.
#pragma once

#include <QFrame>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/device_widget.h"
#include "app/station_runner.h"
#include "app/wrapping_label.h"

class QCheckBox;
class QCloseEvent;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QThreadPool;

namespace velk {

// Why the record file at `path` could not be opened for appending, or empty
// when it could. It is not created here: the run creates it on start.
QString record_file_problem(const QString& path);

// "…a1b2c3d4": the end of a UID, which tells units of one batch apart.
QString short_uid(const Bytes& uid);

// One unit on the hub: where it is, who it is, how far its attempt has come
// and how it ended.
class UnitTile : public QFrame {
    Q_OBJECT
public:
    enum class State { Running, Passed, UpToDate, Failed, AlreadyPassed, LeftAlone, Refused };

    explicit UnitTile(const StationUnit& unit, QWidget* parent = nullptr);

    // A new attempt of this unit: everything of the last one goes.
    void begin(const StationUnit& unit);
    void show_progress(const UploadProgress& progress);
    void show_end(const UnitEnd& end);
    // The unit is no longer on the hub; its tile and verdict stay.
    void show_unplugged();
    State state() const { return _state; }
    bool is_unplugged() const { return _unplugged; }
    const QString& unit_name() const { return _unit_name; }

    QLabel* port_label = nullptr;
    QLabel* name_label = nullptr;
    QLabel* uid_label = nullptr;
    QLabel* stage_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* icon_label = nullptr;
    QLabel* verdict_label = nullptr;
    QLabel* reason_label = nullptr;
    QLabel* next_label = nullptr;

private:
    void show_state(State state);
    // Each text asks for the height its wrapped lines need at the tile's
    // fixed width, so the tile grows instead of clipping them.
    void fit_texts();
    State _state = State::Running;
    bool _unplugged = false;
    QString _port;
    QString _unit_name;
};

// The run's counters, taken from the tiles: each tile counts once, under
// what it shows.
struct TileCounts {
    int working = 0;
    int passed = 0;  // passed now, or earlier in this run
    int failed = 0;
    int up_to_date = 0;
    int left_alone = 0;
    int refused = 0;  // the release policy refused it: nothing erased
    int total() const { return working + passed + failed + up_to_date + left_alone + refused; }
    void add(UnitTile::State state);
};

class StationWindow : public QWidget {
    Q_OBJECT
public:
    // The firmware files' places in the set-up: one for every unit, one per
    // application name, and one for units that arrive in their bootloader.
    enum class Slot { Every, Tank, Unit, Bootloader };

    // `candidates`: the ports units may appear on; `dialogs` defaults to Qt's.
    StationWindow(AdapterKind serial_class, PortLister candidates,
                  std::shared_ptr<Dialogs> dialogs = nullptr, QWidget* parent = nullptr);
    ~StationWindow() override;

    // Where the file dialogs open while nothing is chosen.
    void set_start_folder(const QString& folder) { _start_folder = folder; }
    // Chooses a file as "Choose..." does; its check follows off the GUI thread.
    void set_file(Slot slot, const QString& path);
    void set_record_file(const QString& path);
    // Whether a file's check is still under way.
    bool is_checking() const;
    bool is_running() const { return runner->phase() != StationRunner::Phase::Idle; }
    // The tile of a unit on the hub, or none.
    UnitTile* tile(const Bytes& uid) const;
    std::size_t tile_count() const { return _tiles.size(); }
    // What the counters show: all tiles, and the tiles by unit name.
    TileCounts counts() const;
    std::map<QString, TileCounts> counts_by_name() const;
    QString file_check_text(Slot slot) const;
    QPushButton* choose_button(Slot slot) const { return row(slot).choose_button; }
    QLabel* check_label(Slot slot) const { return row(slot).check_label; }

    StationRunner* runner = nullptr;  // a child

    // Set-up.
    QCheckBox* skip_check = nullptr;
    QCheckBox* repeat_check = nullptr;
    QLabel* record_path_label = nullptr;
    WrappingLabel* record_check_label = nullptr;
    QPushButton* record_button = nullptr;
    QPushButton* start_button = nullptr;
    WrappingLabel* start_reason_label = nullptr;  // why Start is disabled
    // Back to the service window for one device, while no run is under way.
    QPushButton* service_button = nullptr;

    // The run.
    QLabel* counters_label = nullptr;
    QLabel* record_label = nullptr;
    WrappingLabel* state_label = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* setup_button = nullptr;  // after the run: back to the set-up

Q_SIGNALS:
    // The user asked for the service window: whoever opened the station
    // opens it, and this window closes.
    void service_requested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct FileRow {
        Slot slot;
        QString title;
        QString path;
        QLabel* path_label = nullptr;
        WrappingLabel* check_label = nullptr;
        QPushButton* choose_button = nullptr;
        QPushButton* clear_button = nullptr;
        std::uint64_t generation = 0;
        bool checking = false;
        bool ok = false;
    };

    QWidget* make_setup_page();
    QWidget* make_run_page();
    FileRow& row(Slot slot);
    const FileRow& row(Slot slot) const;
    void choose_file(Slot slot);
    void choose_record();
    void update_start();
    void start();
    void stop();
    void show_counters();
    void show_phase(StationRunner::Phase phase);
    void on_unit_started(const StationUnit& unit);
    void on_unit_ended(const UnitEnd& end);
    void on_unit_gone(const Bytes& uid);
    void on_finished();
    void relayout_tiles();
    UnitTile* tile_for(const StationUnit& unit);

    std::shared_ptr<Dialogs> _dialogs;
    std::unique_ptr<QThreadPool> _check_pool;
    std::vector<FileRow> _rows;
    QString _record_path;
    QString _start_folder;
    std::uint64_t _record_generation = 0;
    bool _record_checking = false;
    QString _record_problem;
    QString _record_failed;  // the record broke during the run

    QStackedWidget* _pages = nullptr;
    QGridLayout* _tile_grid = nullptr;
    QWidget* _tile_area = nullptr;
    std::map<Bytes, UnitTile*> _tiles;
    std::vector<Bytes> _tile_order;  // first plugged in first
    bool _close_when_finished = false;
};

}  // namespace velk
