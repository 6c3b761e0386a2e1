/*
 * Shows the station as two pages: the set-up, whose files are checked in the background, and the
 * run, with one tile for each unit. A choice goes through set_file() or set_record_file() to a
 * check on _check_pool, and its queued answer ends in update_start(), which decides whether Start
 * can be clicked and says why not. start() packs the rows into a StationSetup for the runner,
 * whose signals come back to create or change the tiles, found by UID in _tiles. The counters are
 * worked out from the tiles, and show_phase() sets the state text and the run page's buttons.
 */
#include "app/station_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QThreadPool>
#include <QVBoxLayout>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/wrapping_label.h"
#include "connect/devices.h"
#include "connect/identity.h"

namespace velk {

namespace {

// The width one grid column is reckoned at. The tile itself is 20 less, 320, which leaves room for
// the spacing between tiles.
constexpr int TILE_WIDTH = 340;
constexpr std::size_t SHORT_UID_DIGITS = 8;
constexpr int ICON_SIZE = 48;
// These two must match the order in which the constructor adds the pages to _pages.
constexpr int SETUP_PAGE = 0;
constexpr int RUN_PAGE = 1;

// Texts from a device or a file are shown as they are, never as markup.
QLabel* plain_label(const QString& text = QString(), int point_size = 0, bool bold = false) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (point_size > 0 || bold) {
        QFont font = label->font();
        if (point_size > 0) {
            font.setPointSize(point_size);
        }
        font.setBold(bold);
        label->setFont(font);
    }
    return label;
}

// Makes sure _dialogs is set, as the handlers use it without a test.
std::shared_ptr<Dialogs> or_qt_dialogs(std::shared_ptr<Dialogs> dialogs) {
    return dialogs ? std::move(dialogs) : std::make_shared<QtDialogs>();
}

// How each state looks: the word, the icon and the colour, so that none of
// them alone carries the verdict.
struct StateLook {
    const char* name;  // the style sheet's selector
    const char* word;
    QStyle::StandardPixmap icon;
    const char* colour;      // border and verdict text
    const char* background;  // light, so the texts stay readable
};

// A new state needs an entry here, or at() throws, and a place in tile_style()'s list, or its tile
// has no colours. The map is static, so the returned reference stays valid.
const StateLook& look_of(UnitTile::State state) {
    static const std::map<UnitTile::State, StateLook> looks{
        {UnitTile::State::Running,
         {"running", "WORKING", QStyle::SP_BrowserReload, "#455a64", "#eceff1"}},
        {UnitTile::State::Passed,
         {"passed", "PASSED", QStyle::SP_DialogApplyButton, "#1b5e20", "#c8e6c9"}},
        {UnitTile::State::UpToDate,
         {"up_to_date", "UP TO DATE", QStyle::SP_MessageBoxInformation, "#0d47a1", "#bbdefb"}},
        {UnitTile::State::Failed,
         {"failed", "FAILED", QStyle::SP_MessageBoxCritical, "#b71c1c", "#ffcdd2"}},
        {UnitTile::State::AlreadyPassed,
         {"already_passed", "ALREADY PASSED", QStyle::SP_MessageBoxInformation, "#0d47a1",
          "#bbdefb"}},
        {UnitTile::State::LeftAlone,
         {"left_alone", "LEFT ALONE", QStyle::SP_MessageBoxWarning, "#e65100", "#ffe0b2"}},
        {UnitTile::State::Refused,
         {"refused", "REFUSED", QStyle::SP_MessageBoxCritical, "#4a148c", "#e1bee7"}},
    };
    return looks.at(state);
}

// Every state's colours in one style sheet, so that a tile parses it once.
const QString& tile_style() {
    static const QString style = [] {
        QString text = QStringLiteral("QLabel { color: #111; }\n");
        for (const UnitTile::State state :
             {UnitTile::State::Running, UnitTile::State::Passed, UnitTile::State::UpToDate,
              UnitTile::State::Failed, UnitTile::State::AlreadyPassed, UnitTile::State::LeftAlone,
              UnitTile::State::Refused}) {
            const StateLook& look = look_of(state);
            // For Passed this gives the tile a #c8e6c9 background with a #1b5e20 border, and the
            // verdict text the border's colour. The rules match on the object names set in
            // UnitTile's constructor and on the "verdict" property set by show_state(), so these
            // have to change together.
            text +=
                QStringLiteral(
                    "QFrame#unitTile[verdict=\"%1\"] { background: %2; border: 5px solid %3; "
                    "border-radius: 10px; }\nQLabel#verdictLabel[verdict=\"%1\"] { color: %3; }\n")
                    .arg(QLatin1String(look.name), QLatin1String(look.background),
                         QLatin1String(look.colour));
        }
        return text;
    }();
    return style;
}

// More than a caption: start() uses the titles of the Tank and Unit rows as the application names
// in file_by_name, so another wording here would change which units get those files.
QString slot_title(StationWindow::Slot slot) {
    switch (slot) {
        case StationWindow::Slot::Every:
            return QStringLiteral("Every unit");
        case StationWindow::Slot::Tank:
            return QString::fromUtf8(DEVICE_TANK.data(), static_cast<int>(DEVICE_TANK.size()));
        case StationWindow::Slot::Unit:
            return QString::fromUtf8(DEVICE_UNIT.data(), static_cast<int>(DEVICE_UNIT.size()));
        case StationWindow::Slot::Bootloader:
            return QStringLiteral("Units in their bootloader");
    }
    return {};
}

// Where a unit went away under its upload.
QString unplugged_text(UploadStage stage, int percent) {
    // The percent counts in the write stage alone; the other stages ignore it.
    switch (stage) {
        case UploadStage::Bootloader:
            return QStringLiteral("Unplugged on its way into the bootloader");
        case UploadStage::Erase:
            return QStringLiteral("Unplugged during the erase");
        case UploadStage::Write:
            return QStringLiteral("Unplugged at %1%").arg(percent);
        case UploadStage::Verify:
            return QStringLiteral("Unplugged during the check");
        case UploadStage::App:
            return QStringLiteral("Unplugged on its way back to the application");
    }
    return QStringLiteral("Unplugged");
}

// plural(1, "upload is", "uploads are") gives "1 upload is"; 0 and 2 take the second form.
QString plural(int count, const QString& one, const QString& many) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? one : many);
}

}  // namespace

// An empty result means the record can be written as far as can be told without opening it:
// nothing is created here. The disk may be slow to answer, so set_record_file() calls this on a
// pool thread. The runner opens the file itself later and reports its own failure.
QString record_file_problem(const QString& path) {
    if (path.isEmpty()) {
        return QStringLiteral("no record file is chosen");
    }
    const QFileInfo info(path);
    const auto denied = [](const QString& what) {
        // Checked on a pool thread: the thread-safe wording of errno.
        const std::string reason = std::generic_category().message(errno);
        return QStringLiteral("%1 (%2)").arg(what, QString::fromStdString(reason));
    };
    // A file that exists needs write permission on itself; its folder is not looked at.
    if (info.exists()) {
        if (info.isDir()) {
            return QStringLiteral("%1 is a folder").arg(path);
        }
        if (::access(QFile::encodeName(path).constData(), W_OK) != 0) {
            return denied(QStringLiteral("%1 cannot be written").arg(path));
        }
        return {};
    }
    // For a new file the folder decides: "/data/line/run.jsonl" is judged by "/data/line".
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        return QStringLiteral("its folder %1 does not exist").arg(folder);
    }
    // Making an entry in a folder takes both the write and the search permission.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        return denied(QStringLiteral("no file can be made in %1").arg(folder));
    }
    return {};
}

QString short_uid(const Bytes& uid) {
    return QString::fromStdString(uid_end(uid, SHORT_UID_DIGITS));
}

// --- UnitTile -------------------------------------------------------------

UnitTile::UnitTile(const StationUnit& unit, QWidget* parent) : QFrame(parent) {
    // The style sheet's QFrame rule selects by this name.
    setObjectName(QStringLiteral("unitTile"));
    setStyleSheet(tile_style());
    setFixedWidth(TILE_WIDTH - 20);
    setMinimumHeight(300);
    port_label = plain_label({}, 18, true);
    name_label = plain_label({}, 14);
    uid_label = plain_label({}, 14);
    stage_label = plain_label({}, 13);
    progress_bar = new QProgressBar;
    // The same scale as the percent in a progress report, which goes in unchanged.
    progress_bar->setRange(0, 100);
    progress_bar->setMinimumHeight(28);
    icon_label = new QLabel;
    verdict_label = plain_label({}, 22, true);
    verdict_label->setObjectName(QStringLiteral("verdictLabel"));
    reason_label = plain_label({}, 12);
    reason_label->setWordWrap(true);
    next_label = plain_label({}, 12, true);
    // Every text wraps within the tile's fixed width: a long port path, a
    // device's name or a verdict in a large font never runs past its edge.
    for (QLabel* text : {port_label, name_label, uid_label, stage_label, verdict_label,
                         reason_label, next_label}) {
        text->setWordWrap(true);
    }

    auto* verdict_row = new QHBoxLayout;
    verdict_row->addWidget(icon_label);
    verdict_row->addWidget(verdict_label, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(port_label);
    layout->addWidget(name_label);
    layout->addWidget(uid_label);
    layout->addWidget(stage_label);
    layout->addWidget(progress_bar);
    layout->addLayout(verdict_row);
    layout->addWidget(reason_label);
    layout->addWidget(next_label);
    // Takes up the spare height, so the texts stay together at the top of a tile that is taller
    // than they are.
    layout->addStretch(1);
    // Comes last because begin() fills the labels made above, and fit_texts() reads the margins of
    // the layout, which has to exist by then.
    begin(unit);
}

// Puts the tile at the start of an attempt, for a new unit as well as for one plugged in again.
// Whatever show_end() and show_unplugged() may have left is set anew: the port text, the verdict,
// the reason and the hidden progress bar.
void UnitTile::begin(const StationUnit& unit) {
    // The port's own name ("ttyACM3") is what a hub's slot is known by; the
    // whole path is in the tooltip.
    _port = QFileInfo(unit.port).fileName();
    _unit_name = unit.name;
    _unplugged = false;
    port_label->setText(_port);
    port_label->setToolTip(unit.port);
    // Name and version go in by one arg() call, so a "%2" inside a device's name is shown as it is
    // and not filled in. Without a version the name stands alone, with no trailing space.
    name_label->setText(unit.software_version.isEmpty()
                            ? unit.name
                            : QStringLiteral("%1 %2").arg(unit.name, unit.software_version));
    uid_label->setText(QStringLiteral("UID %1").arg(short_uid(unit.uid)));
    uid_label->setToolTip(QString::fromStdString(uid_hex(unit.uid)));
    stage_label->setText(QStringLiteral("Starting"));
    progress_bar->setValue(0);
    progress_bar->show();
    reason_label->clear();
    next_label->clear();
    show_state(State::Running);
    fit_texts();
}

void UnitTile::show_progress(const UploadProgress& progress) {
    // A report that arrives after the verdict must not write over the stage text and the bar that
    // show_end() left.
    if (_state != State::Running) {
        return;
    }
    stage_label->setText(upload_stage_text(progress.stage));
    progress_bar->setValue(progress.percent);
    fit_texts();
}

// Sets each label's minimum height to what its wrapped text needs. It has to run after every
// change of text, since the heights hold for the text measured last; begin(), show_progress(),
// show_end() and show_unplugged() each end with it.
void UnitTile::fit_texts() {
    // The style sheet has to be applied before measuring, as its border changes the room inside
    // the tile.
    ensurePolished();
    const QMargins margins = layout()->contentsMargins();
    // The width a text really has: with 310 inside the frame and margins of 9 on each side, 292.
    const int column = contentsRect().width() - margins.left() - margins.right();
    for (QLabel* text :
         {port_label, name_label, uid_label, stage_label, reason_label, next_label}) {
        // An empty label gives up its minimum height, so a tile without a reason keeps no gap for
        // one.
        text->setMinimumHeight(text->text().isEmpty() ? 0 : text->heightForWidth(column));
    }
    // Beside its icon.
    verdict_label->setMinimumHeight(
        verdict_label->heightForWidth(column - ICON_SIZE - layout()->spacing()));
}

// Maps the verdict to a state, then settles what the stage line and the bar say. Only three kinds
// of end keep the bar: passed, up to date, and unplugged under the upload.
void UnitTile::show_end(const UnitEnd& end) {
    switch (end.verdict) {
        case UnitVerdict::Passed:
            show_state(State::Passed);
            stage_label->setText(QStringLiteral("%1 %2 written and verified in %3 s")
                                     .arg(end.device, end.software_version)
                                     .arg(end.seconds, 0, 'f', 1));
            progress_bar->setValue(100);
            break;
        case UnitVerdict::UpToDate:
            show_state(State::UpToDate);
            stage_label->setText(QStringLiteral("%1 %2 already on it, verified")
                                     .arg(end.device, end.software_version));
            progress_bar->setValue(100);
            break;
        case UnitVerdict::Failed:
            show_state(State::Failed);
            break;
        case UnitVerdict::AlreadyPassed:
            show_state(State::AlreadyPassed);
            break;
        case UnitVerdict::LeftAlone:
            show_state(State::LeftAlone);
            break;
        case UnitVerdict::Refused:
            show_state(State::Refused);
            break;
    }
    if (end.verdict == UnitVerdict::Failed && end.unplugged) {
        // Where it went away stays in sight: the bar stops where the write
        // did.
        stage_label->setText(
            unplugged_text(end.stage.value_or(UploadStage::Bootloader), end.percent));
        // Unplugged in the write stage at 37, the bar stays at 37; lost in another stage, it goes
        // to 0, so it does not show a percent left from an earlier report.
        progress_bar->setValue(end.stage == UploadStage::Write ? end.percent : 0);
    } else if (end.verdict != UnitVerdict::Passed && end.verdict != UnitVerdict::UpToDate) {
        stage_label->clear();
        // Hidden until begin() shows it again for the unit's next attempt.
        progress_bar->hide();
    }
    reason_label->setText(end.reason);
    next_label->setText(end.next_step);
    fit_texts();
}

// Leaves the state alone, so the verdict and the counters stay as they were. The text is built
// from _port and not from what the label shows, so a second call does not add the word twice.
void UnitTile::show_unplugged() {
    _unplugged = true;
    port_label->setText(QStringLiteral("%1 · unplugged").arg(_port));
    fit_texts();
}

void TileCounts::add(UnitTile::State state) {
    switch (state) {
        case UnitTile::State::Running:
            ++working;
            break;
        case UnitTile::State::Passed:
        // A passed unit plugged in again changes its tile to AlreadyPassed; counted here, it stays
        // one passed unit.
        case UnitTile::State::AlreadyPassed:
            ++passed;
            break;
        case UnitTile::State::UpToDate:
            ++up_to_date;
            break;
        case UnitTile::State::Failed:
            ++failed;
            break;
        case UnitTile::State::LeftAlone:
            ++left_alone;
            break;
        case UnitTile::State::Refused:
            ++refused;
            break;
    }
}

// The one place that changes _state, so the word, the icon and the colours change with it.
void UnitTile::show_state(State state) {
    _state = state;
    const StateLook& look = look_of(state);
    verdict_label->setText(QString::fromLatin1(look.word));
    icon_label->setPixmap(style()->standardIcon(look.icon).pixmap(ICON_SIZE, ICON_SIZE));
    // The colours come from the tile's style sheet, read once; a new state
    // only selects its rule.
    const QString name = QString::fromLatin1(look.name);
    for (QWidget* widget : {static_cast<QWidget*>(this), static_cast<QWidget*>(verdict_label)}) {
        widget->setProperty("verdict", name);
        // Qt does not match the style sheet again when a property changes. Taking the style off
        // and putting it on makes the new rule count, and the property has to be set before that.
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

// --- StationWindow --------------------------------------------------------

StationWindow::StationWindow(AdapterKind serial_class, PortLister candidates,
                             std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QWidget(parent),
      _dialogs(or_qt_dialogs(std::move(dialogs))),
      _check_pool(std::make_unique<QThreadPool>()) {
    runner = new StationRunner(serial_class, std::move(candidates),
                               std::string("velk_app ") + VELK_VERSION, this);
    // One row for each slot, in the order the set-up page shows them. They must exist before
    // make_setup_page(), which fills in their widgets, and row() relies on finding every slot.
    for (const Slot slot : {Slot::Every, Slot::Tank, Slot::Unit, Slot::Bootloader}) {
        _rows.push_back(FileRow{slot, slot_title(slot), {}});
    }
    setWindowTitle(QStringLiteral("Velk Station"));
    _pages = new QStackedWidget;
    _pages->addWidget(make_setup_page());
    _pages->addWidget(make_run_page());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_pages);
    resize(1200, 760);

    connect(runner, &StationRunner::started, this, [this](const QString& path) {
        record_label->setText(QStringLiteral("Record: %1").arg(path));
    });
    // The runner has gone back to Idle before it sends this, so the update_start() calls inside
    // the checks see no run. The dialog comes last: the set-up page is already in place behind it
    // while it waits for an answer.
    connect(runner, &StationRunner::start_failed, this, [this](const QString& reason) {
        _pages->setCurrentIndex(SETUP_PAGE);
        // Something changed since the checks: they are made again, so the
        // set-up shows what the run found.
        for (const Slot slot : {Slot::Every, Slot::Tank, Slot::Unit, Slot::Bootloader}) {
            // An empty slot has nothing to check again.
            if (!row(slot).path.isEmpty()) {
                set_file(slot, row(slot).path);
            }
        }
        set_record_file(_record_path);
        _dialogs->critical(this, QStringLiteral("Station not started"), reason);
    });
    connect(runner, &StationRunner::phase_changed, this, &StationWindow::show_phase);
    connect(runner, &StationRunner::unit_started, this, &StationWindow::on_unit_started);
    connect(runner, &StationRunner::unit_progress, this,
            [this](const Bytes& uid, const UploadProgress& progress) {
                if (UnitTile* found = tile(uid)) {
                    found->show_progress(progress);
                }
            });
    connect(runner, &StationRunner::unit_ended, this, &StationWindow::on_unit_ended);
    connect(runner, &StationRunner::unit_gone, this, &StationWindow::on_unit_gone);
    connect(runner, &StationRunner::record_failed, this, [this](const QString& error) {
        // Kept until the next start(), so each later phase text still tells that the record
        // failed.
        _record_failed = error;
        show_phase(runner->phase());
    });
    connect(runner, &StationRunner::finished, this, &StationWindow::on_finished);
    connect(service_button, &QPushButton::clicked, this, [this] {
        if (!is_running()) {
            Q_EMIT service_requested();
        }
    });
    update_start();
}

StationWindow::~StationWindow() {
    // The run ends (its uploads stopped between blocks) while the window is
    // still whole; what it posts meanwhile is dropped with the runner.
    delete runner;
    runner = nullptr;
    // A check still running posts to this window; Qt drops what comes late.
    _check_pool->waitForDone();
}

// Builds the page and fills in the widgets of each FileRow, which set_file() and update_start()
// use later.
QWidget* StationWindow::make_setup_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(plain_label(QStringLiteral("Station set-up"), 18, true));
    layout->addWidget(plain_label(
        QStringLiteral("One firmware file for every unit, or one for each application "
                       "(then, if wanted, one for units that arrive in their bootloader).")));
    auto* grid = new QGridLayout;
    int line = 0;
    for (FileRow& file : _rows) {
        file.path_label = plain_label(QStringLiteral("(none)"));
        file.path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        file.check_label = new WrappingLabel;
        file.choose_button = new QPushButton(QStringLiteral("Choose..."));
        file.clear_button = new QPushButton(QStringLiteral("Clear"));
        file.clear_button->setEnabled(false);
        // The buttons capture the slot by value and look the row up when clicked, so they hold no
        // reference to this loop's variable.
        const Slot slot = file.slot;
        connect(file.choose_button, &QPushButton::clicked, this,
                [this, slot] { choose_file(slot); });
        connect(file.clear_button, &QPushButton::clicked, this,
                [this, slot] { set_file(slot, QString()); });
        grid->addWidget(plain_label(file.title + QLatin1Char(':'), 0, true), line, 0);
        grid->addWidget(file.path_label, line, 1);
        grid->addWidget(file.choose_button, line, 2);
        grid->addWidget(file.clear_button, line, 3);
        grid->addWidget(file.check_label, line + 1, 1, 1, 3);
        line += 2;
    }
    record_path_label = plain_label(QStringLiteral("(none)"));
    record_path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    record_check_label = new WrappingLabel;
    record_button = new QPushButton(QStringLiteral("Choose..."));
    connect(record_button, &QPushButton::clicked, this, &StationWindow::choose_record);
    grid->addWidget(plain_label(QStringLiteral("Record file:"), 0, true), line, 0);
    grid->addWidget(record_path_label, line, 1);
    grid->addWidget(record_button, line, 2);
    grid->addWidget(record_check_label, line + 1, 1, 1, 3);
    // The path column takes the spare width, which keeps the buttons at the right edge.
    grid->setColumnStretch(1, 1);
    layout->addLayout(grid);

    skip_check = new QCheckBox(QStringLiteral("Skip units already up to date"));
    repeat_check = new QCheckBox(QStringLiteral("Flash a unit again when it is plugged in again"));
    layout->addWidget(skip_check);
    layout->addWidget(repeat_check);

    start_button = new QPushButton(QStringLiteral("Start"));
    QFont big = start_button->font();
    big.setPointSize(16);
    start_button->setFont(big);
    start_button->setMinimumHeight(48);
    connect(start_button, &QPushButton::clicked, this, &StationWindow::start);
    start_reason_label = new WrappingLabel;
    layout->addWidget(start_button);
    layout->addWidget(start_reason_label);
    layout->addStretch(1);
    service_button = new QPushButton(QStringLiteral("Back to the service window"));
    service_button->setToolTip(
        QStringLiteral("Closes the station and opens the window for one device."));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(service_button);
    layout->addLayout(bottom);
    return page;
}

// Builds the page shown from start() until "New run..." is clicked. Stop and "New run..." sit side
// by side in the header, and show_phase() shows one of them at a time.
QWidget* StationWindow::make_run_page() {
    auto* page = new QWidget;
    counters_label = plain_label({}, 16, true);
    record_label = plain_label({}, 11);
    record_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    state_label = new WrappingLabel;
    QFont state_font = state_label->font();
    state_font.setPointSize(12);
    state_label->setFont(state_font);
    stop_button = new QPushButton(QStringLiteral("Stop"));
    QFont big = stop_button->font();
    big.setPointSize(16);
    stop_button->setFont(big);
    stop_button->setMinimumSize(160, 48);
    connect(stop_button, &QPushButton::clicked, this, &StationWindow::stop);
    setup_button = new QPushButton(QStringLiteral("New run..."));
    setup_button->setFont(big);
    setup_button->setMinimumSize(160, 48);
    setup_button->hide();
    // The old verdicts stay in sight after a run until this click. _tiles and _tile_order are
    // emptied together, because relayout_tiles() looks up every UID of the order in the map and
    // at() throws for one that is missing.
    connect(setup_button, &QPushButton::clicked, this, [this] {
        for (const auto& [uid, found] : _tiles) {
            found->deleteLater();
        }
        _tiles.clear();
        _tile_order.clear();
        show_counters();
        _pages->setCurrentIndex(SETUP_PAGE);
        update_start();
    });

    auto* header_text = new QVBoxLayout;
    header_text->addWidget(counters_label);
    header_text->addWidget(record_label);
    header_text->addWidget(state_label);
    auto* header = new QHBoxLayout;
    header->addLayout(header_text, 1);
    header->addWidget(stop_button);
    header->addWidget(setup_button);

    _tile_area = new QWidget;
    _tile_grid = new QGridLayout(_tile_area);
    _tile_grid->setAlignment(Qt::AlignLeft);
    auto* scroll = new QScrollArea;
    // Lets the tile area follow the width of the view, from which relayout_tiles() works out the
    // number of columns.
    scroll->setWidgetResizable(true);
    scroll->setWidget(_tile_area);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(header);
    layout->addWidget(scroll, 1);
    show_counters();
    return page;
}

// The result of the search is used without a test: the constructor has made a row for each slot.
StationWindow::FileRow& StationWindow::row(Slot slot) {
    return *std::find_if(_rows.begin(), _rows.end(),
                         [slot](const FileRow& file) { return file.slot == slot; });
}

const StationWindow::FileRow& StationWindow::row(Slot slot) const {
    return *std::find_if(_rows.begin(), _rows.end(),
                         [slot](const FileRow& file) { return file.slot == slot; });
}

QString StationWindow::file_check_text(Slot slot) const {
    return row(slot).check_label->text();
}

// True while the record or at least one file waits for its answer. update_start() then holds Start
// back, since the results kept so far may not fit the present choices.
bool StationWindow::is_checking() const {
    return _record_checking || std::any_of(_rows.begin(), _rows.end(),
                                           [](const FileRow& file) { return file.checking; });
}

// Null for a unit that has no tile, so callers test the result before they use it.
UnitTile* StationWindow::tile(const Bytes& uid) const {
    const auto found = _tiles.find(uid);
    return found == _tiles.end() ? nullptr : found->second;
}

void StationWindow::choose_file(Slot slot) {
    const FileRow& file = row(slot);
    // Opens in the folder of the slot's present file, else in the start folder, else in the
    // working folder.
    const QString start = !file.path.isEmpty()       ? QFileInfo(file.path).absolutePath()
                          : !_start_folder.isEmpty() ? _start_folder
                                                     : QDir::currentPath();
    const QString path =
        _dialogs->get_open_file_name(this, QStringLiteral("Firmware for %1").arg(file.title), start,
                                     QStringLiteral("VELKF File (*.velkf)"));
    // An empty path means the dialog was cancelled: the earlier choice stays. Taking a file away
    // is the Clear button's work.
    if (!path.isEmpty()) {
        set_file(slot, path);
    }
}

void StationWindow::choose_record() {
    const QString start =
        _record_path.isEmpty() ? QDir::currentPath() : QFileInfo(_record_path).absolutePath();
    const QString path = _dialogs->get_save_file_name(this, QStringLiteral("Record file"), start,
                                                      QStringLiteral("Record (*.jsonl)"));
    if (!path.isEmpty()) {
        set_record_file(path);
    }
}

// Takes a new choice for a slot, or clears it when the path is empty. The row counts as not
// accepted from here until the check has answered, so Start cannot go ahead on an earlier file's
// result.
void StationWindow::set_file(Slot slot, const QString& path) {
    FileRow& file = row(slot);
    file.path = path;
    file.path_label->setText(path.isEmpty() ? QStringLiteral("(none)") : path);
    file.clear_button->setEnabled(!path.isEmpty());
    // Counted up for an empty path too, so a check still running for a file that was cleared finds
    // its number out of date.
    const std::uint64_t generation = ++file.generation;
    file.ok = false;
    if (path.isEmpty()) {
        file.checking = false;
        file.check_label->set_text(QString());
        update_start();
        return;
    }
    file.checking = true;
    file.check_label->set_text(QStringLiteral("Checking the file..."));
    update_start();
    // The firmware window's own check, off the GUI thread: the file may be
    // on a slow share, or not a firmware file at all.
    _check_pool->start([this, slot, path, generation] {
        const FirmwareCheck check = check_firmware_file(path);
        QMetaObject::invokeMethod(
            this,
            [this, slot, generation, check] {
                FileRow& checked = row(slot);
                // File A is chosen as number 1, then file B as number 2. A's answer carries 1 and
                // is dropped, whichever check ends first, and the row goes on waiting for B's.
                if (checked.generation != generation) {
                    return;
                }
                checked.checking = false;
                checked.ok = check.problem.isEmpty();
                checked.check_label->set_text(firmware_check_text(check));
                update_start();
            },
            Qt::QueuedConnection);
    });
}

// Works as set_file() does, with a generation number of its own. An empty path is checked as well
// and comes back as the problem that no record file is chosen.
void StationWindow::set_record_file(const QString& chosen) {
    // Shown and opened as a whole path: the operator reads where it is, and
    // it stays the same file whatever the working folder.
    const QString path = chosen.isEmpty() ? chosen : QFileInfo(chosen).absoluteFilePath();
    // With "/data" as the working folder, "run.jsonl" is kept as "/data/run.jsonl".
    _record_path = path;
    record_path_label->setText(path.isEmpty() ? QStringLiteral("(none)") : path);
    const std::uint64_t generation = ++_record_generation;
    _record_checking = true;
    // No problem is known while the check runs, but that does not open Start: update_start() asks
    // is_checking() first.
    _record_problem.clear();
    record_check_label->set_text(QStringLiteral("Checking the record file..."));
    update_start();
    _check_pool->start([this, path, generation] {
        const QString problem = record_file_problem(path);
        const bool exists = QFileInfo::exists(path);
        QMetaObject::invokeMethod(
            this,
            [this, generation, problem, exists] {
                if (generation != _record_generation) {
                    return;
                }
                _record_checking = false;
                _record_problem = problem;
                record_check_label->set_text(
                    !problem.isEmpty() ? QStringLiteral("Cannot be written: %1").arg(problem)
                    : exists ? QStringLiteral("Each unit's line is appended to this file.")
                             : QStringLiteral("The file is made on start; each unit's line is "
                                              "appended to it."));
                update_start();
            },
            Qt::QueuedConnection);
    });
}

// Finds the first thing that stands in the way and shows it as the reason; an empty reason opens
// Start. It has to be called after each change to the choices, their checks or the run, since
// nothing else enables the button.
void StationWindow::update_start() {
    QString reason;
    const bool by_name = !row(Slot::Tank).path.isEmpty() || !row(Slot::Unit).path.isEmpty();
    // The runner puts the same question to choice_problem() before a run, so the page and the run
    // refuse the same combinations.
    const auto problem = choice_problem(!row(Slot::Every).path.isEmpty(), by_name,
                                        !row(Slot::Bootloader).path.isEmpty());
    // Asked first, because the later answers rest on results that may still change.
    if (is_checking()) {
        reason = QStringLiteral("Checking the files...");
    } else if (problem == ChoiceProblem::NoFile) {
        reason = QStringLiteral(
            "Choose the firmware file for every unit, or one for each "
            "application.");
    } else if (problem == ChoiceProblem::EveryUnitAndByName) {
        reason = QStringLiteral(
            "Choose one file for every unit, or files by application name, not both.");
    } else if (problem == ChoiceProblem::BootloaderFileWithoutNames) {
        reason = QStringLiteral(
            "The file for units in their bootloader goes with files by application name: with "
            "one file for every unit, a unit in its bootloader gets that file.");
    } else if (_record_path.isEmpty()) {
        reason = QStringLiteral("Choose the record file.");
    } else if (!_record_problem.isEmpty()) {
        reason = QStringLiteral("The record file cannot be written: %1.").arg(_record_problem);
    } else {
        for (const FileRow& file : _rows) {
            // An empty slot is no obstacle. Of several refused files the first is named, and the
            // next one shows once that is put right.
            if (!file.path.isEmpty() && !file.ok) {
                reason = QStringLiteral("The file for %1 would be refused.").arg(file.title);
                break;
            }
        }
    }
    start_button->setEnabled(reason.isEmpty() && !is_running());
    start_reason_label->set_text(reason);
    service_button->setEnabled(!is_running());
}

void StationWindow::start() {
    // The enabled button stands for all of update_start()'s conditions, so they also hold when
    // this is called without a click.
    if (!start_button->isEnabled()) {
        return;
    }
    StationSetup setup;
    setup.file = row(Slot::Every).path;
    // The title is the application name the runner matches units by. Empty slots stay out of the
    // map, so the runner does not try to load a file without a path.
    for (const Slot slot : {Slot::Tank, Slot::Unit}) {
        if (!row(slot).path.isEmpty()) {
            setup.file_by_name[row(slot).title.toStdString()] = row(slot).path;
        }
    }
    setup.bootloader_file = row(Slot::Bootloader).path;
    setup.record_path = _record_path;
    setup.skip_if_current = skip_check->isChecked();
    setup.repeat = repeat_check->isChecked();
    _record_failed.clear();
    // The chosen path, until the runner's `started` brings the path of the record it has opened.
    record_label->setText(QStringLiteral("Record: %1").arg(_record_path));
    show_counters();
    // Closed by hand, as update_start() is not called here. It opens them again after `finished`,
    // or after a failed start.
    start_button->setEnabled(false);
    service_button->setEnabled(false);
    // Switched before the runner starts, so a failed start, which switches back to the set-up, has
    // the last word.
    _pages->setCurrentIndex(RUN_PAGE);
    runner->start(setup);
}

// One button serves both steps: the runner tells by its phase whether this is the first or the
// second click.
void StationWindow::stop() {
    runner->stop();
}

TileCounts StationWindow::counts() const {
    TileCounts all;
    for (const auto& [uid, shown] : _tiles) {
        all.add(shown->state());
    }
    return all;
}

std::map<QString, TileCounts> StationWindow::counts_by_name() const {
    std::map<QString, TileCounts> by_name;
    for (const auto& [uid, shown] : _tiles) {
        by_name[shown->unit_name()].add(shown->state());
    }
    return by_name;
}

namespace {

// arg() fills the lowest number left, so the four counts have to come before the separator, which
// then replaces all three %5. With 3, 1, 0 and 2 and " · " between them: "Passed 3 · Failed 1 · Up
// to date 0 · Working 2".
QString counts_line(const TileCounts& counts, const QString& separator) {
    QString line = QStringLiteral("Passed %1%5Failed %2%5Up to date %3%5Working %4")
                       .arg(counts.passed)
                       .arg(counts.failed)
                       .arg(counts.up_to_date)
                       .arg(counts.working)
                       .arg(separator);
    // Left alone and refused appear only when there are some, which keeps the usual line short.
    if (counts.left_alone > 0) {
        line += QStringLiteral("%1Left alone %2").arg(separator).arg(counts.left_alone);
    }
    if (counts.refused > 0) {
        line += QStringLiteral("%1Refused %2").arg(separator).arg(counts.refused);
    }
    return line;
}

}  // namespace

// Taken from the tiles each time one changes, so the counters and the tiles
// never disagree: a unit tried again counts once, under its last verdict
// (the record keeps every attempt).
void StationWindow::show_counters() {
    // The first line counts all tiles together; one line for each unit name follows.
    QStringList lines{counts_line(counts(), QStringLiteral("   "))};
    for (const auto& [name, by_name] : counts_by_name()) {
        lines << QStringLiteral("%1: %2").arg(name, counts_line(by_name, QStringLiteral(" · ")));
    }
    counters_label->setText(lines.join(QLatin1Char('\n')));
}

// Also called when the phase has not changed, to bring in a record error or a new number of
// running uploads.
void StationWindow::show_phase(StationRunner::Phase phase) {
    QString text;
    switch (phase) {
        case StationRunner::Phase::Starting:
            text = QStringLiteral("Reading the files and opening the record...");
            break;
        case StationRunner::Phase::Running:
            text = QStringLiteral("Plug in units: each one is flashed as it arrives.");
            break;
        case StationRunner::Phase::Finishing:
            text = QStringLiteral(
                       "Stopping: no new unit is started; %1 finishing. Click \"Stop now\" to "
                       "stop them between blocks.")
                       .arg(plural(runner->uploads_running(), QStringLiteral("upload is"),
                                   QStringLiteral("uploads are")));
            break;
        case StationRunner::Phase::Stopping:
            text = QStringLiteral("Stopping the running uploads between blocks...");
            break;
        case StationRunner::Phase::Idle:
            text = QStringLiteral("Stopped.");
            break;
    }
    if (!_record_failed.isEmpty()) {
        text = QStringLiteral("Record failed: %1. %2").arg(_record_failed, text);
    }
    state_label->set_text(text);
    stop_button->setText(phase == StationRunner::Phase::Finishing ? QStringLiteral("Stop now")
                                                                  : QStringLiteral("Stop"));
    // Off in Stopping, where a further click would have no effect.
    stop_button->setEnabled(phase == StationRunner::Phase::Running ||
                            phase == StationRunner::Phase::Starting ||
                            phase == StationRunner::Phase::Finishing);
    stop_button->setVisible(phase != StationRunner::Phase::Idle);
    setup_button->setVisible(phase == StationRunner::Phase::Idle);
}

// A unit seen before in this window's run keeps its tile and its place in the grid, and only
// starts afresh. The tiles are laid out again only when one is added.
UnitTile* StationWindow::tile_for(const StationUnit& unit) {
    if (UnitTile* found = tile(unit.uid)) {
        found->begin(unit);
        return found;
    }
    auto* created = new UnitTile(unit, _tile_area);
    _tiles.emplace(unit.uid, created);
    _tile_order.push_back(unit.uid);
    relayout_tiles();
    return created;
}

void StationWindow::on_unit_started(const StationUnit& unit) {
    tile_for(unit);
    show_counters();
    // A start queued before Stop was clicked can arrive after it, and the text tells how many
    // uploads are left.
    if (runner->phase() == StationRunner::Phase::Finishing) {
        show_phase(runner->phase());
    }
}

void StationWindow::on_unit_ended(const UnitEnd& end) {
    UnitTile* ended = tile(end.unit.uid);
    // The runner reports these two verdicts without a unit_started of their own. tile_for() makes
    // the tile, or starts the old one afresh with the present port and without the unplugged mark.
    // An upload's end keeps the tile as it is, so a mark set meanwhile stays.
    if (ended == nullptr || end.verdict == UnitVerdict::AlreadyPassed ||
        end.verdict == UnitVerdict::LeftAlone) {
        ended = tile_for(end.unit);
    }
    ended->show_end(end);
    show_counters();
    if (runner->phase() == StationRunner::Phase::Finishing) {
        show_phase(runner->phase());
    }
}

// A unit that went away keeps its tile: its verdict is what the operator
// sorts it by, and the counters include it.
void StationWindow::on_unit_gone(const Bytes& uid) {
    if (UnitTile* found = tile(uid)) {
        found->show_unplugged();
    }
}

void StationWindow::on_finished() {
    show_counters();
    show_phase(StationRunner::Phase::Idle);
    update_start();
    if (_close_when_finished) {
        // Reset before close(), so the wish is used once. The runner is Idle by now, so
        // closeEvent() lets the window go.
        _close_when_finished = false;
        close();
    }
}

void StationWindow::relayout_tiles() {
    while (_tile_grid->count() > 0) {
        // Deletes the layout's item, not the tile in it, which still belongs to the tile area.
        delete _tile_grid->takeAt(0);
    }
    // An area 1100 wide gives 1100 / 340 = 3 columns, and tile number 4, counted from 0, goes to
    // row 1, column 1. At least one column is kept, as a width below 340 would give 0 and a
    // division by zero.
    const int columns = std::max(1, _tile_area->width() / TILE_WIDTH);
    int index = 0;
    for (const Bytes& uid : _tile_order) {
        _tile_grid->addWidget(_tiles.at(uid), index / columns, index % columns);
        ++index;
    }
    // The space left over goes below the last row, so that tiles are as tall
    // as their texts and rows stay together.
    const int rows = (index + columns - 1) / columns;
    for (int row = 0; row < _tile_grid->rowCount(); ++row) {
        // A row that took the spare height before may hold tiles now. Going from 3 tiles to 4 in 3
        // columns, row 1 has to go back from 1 to 0.
        _tile_grid->setRowStretch(row, row < rows ? 0 : 1);
    }
    // Set apart from the loop, because the grid may not count this empty row yet.
    _tile_grid->setRowStretch(rows, 1);
}

void StationWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout_tiles();
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (!is_running()) {
        event->accept();
        return;
    }
    const int writing = runner->uploads_running();
    // With no upload running there is nothing to lose, so the question is left out.
    if (writing > 0 &&
        !_dialogs->question(
            this, QStringLiteral("Close the station?"),
            QStringLiteral("%1 being written. Closing stops them between two blocks; such a unit "
                           "stays in its bootloader and is flashed again when it is plugged in "
                           "again.\n\nClose the station?")
                .arg(plural(writing, QStringLiteral("unit is"), QStringLiteral("units are"))))) {
        event->ignore();
        return;
    }
    // The window goes once the units have stopped, so no upload is cut off
    // in the middle of a block and every record line is written.
    _close_when_finished = true;
    // From Running or Starting it takes two calls to stop the uploads: the first moves to
    // Finishing, the second to Stopping. If Stop was clicked before, the phase is already
    // Finishing and the call below is enough.
    if (runner->phase() != StationRunner::Phase::Finishing) {
        runner->stop();
    }
    runner->stop();
    event->ignore();
}

}  // namespace velk
