// The one table of signed releases that every front end is asked to agree
// on (tests/support/release_cases.json), and the files each case is made
// of. Python's tests read the same table.
#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/release_fixture.h"

namespace velk::testing {

// One row of the table: how to build the release and start the device, then what a front end is
// expected to report. release_cases() sets every field, so the defaults here matter only for a
// case built by hand.
struct ReleaseCase {
    std::string name;
    std::string release;  // good, none, unsigned, other_key, manifest_changed, firmware_changed...
    ReleaseManifest manifest;  // before it is bound to the file (digest and size filled in later)
    QStringList sim_args;
    bool trust = true;
    bool allow_downgrade = false;
    int exit_code = 0;
    std::string outcome;
    std::string error_kind;
    bool record = false;
    int erases = 0;
    std::string refused_check;
    std::string exception;
    std::string window;  // the firmware window's verdict
};

// gtest prints a parameter through this operator, so a failing case shows up by its name.
inline std::ostream& operator<<(std::ostream& os, const ReleaseCase& c) {
    return os << c.name;
}

// Overwrites only the fields that are present and leaves the rest of `manifest` alone, which lets
// release_cases() apply it in layers.
inline void apply_manifest(ReleaseManifest& manifest, const QJsonObject& fields) {
    if (fields.contains("targets")) {
        // A given list replaces the inherited targets instead of adding to them; an empty array
        // leaves none.
        manifest.targets.clear();
        for (const QJsonValue& target : fields.value("targets").toArray()) {
            manifest.targets.push_back(target.toString().toStdString());
        }
    }
    if (fields.contains("hardware_product")) {
        manifest.hardware_product = fields.value("hardware_product").toInt();
    }
    const auto text = [&](const char* key) { return fields.value(key).toString().toStdString(); };
    if (fields.contains("hardware_min")) {
        manifest.hardware_min = parse_hardware_revision(text("hardware_min"));
    }
    if (fields.contains("hardware_max")) {
        manifest.hardware_max = parse_hardware_revision(text("hardware_max"));
    }
    if (fields.contains("min_bootloader")) {
        manifest.min_bootloader = parse_software_version(text("min_bootloader"));
    }
    if (fields.contains("version")) {
        manifest.software_version = parse_software_version(text("version"));
    }
    if (fields.contains("title")) {
        manifest.title = text("title");
    }
}

// Each manifest is built in three layers: manifest_for's values, the table's shared "manifest",
// then the row's own. A row that gives only "version" therefore keeps the shared title, "Tank
// 1.3.0" unless the table sets another.
inline std::vector<ReleaseCase> release_cases() {
    QFile file(QStringLiteral(VELK_RELEASE_CASES));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read the table of releases " +
                                 file.fileName().toStdString());
    }
    // Malformed JSON gives a null document and so an empty object; it yields no cases and ends in
    // the exception below.
    const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
    ReleaseManifest base = manifest_for(firmware_bytes());
    apply_manifest(base, table.value("manifest").toObject());
    std::vector<ReleaseCase> cases;
    for (const QJsonValue& entry : table.value("cases").toArray()) {
        const QJsonObject row = entry.toObject();
        ReleaseCase c;
        c.name = row.value("name").toString().toStdString();
        c.release = row.value("release").toString().toStdString();
        c.manifest = base;
        apply_manifest(c.manifest, row.value("manifest").toObject());
        for (const QJsonValue& arg : row.value("sim_args").toArray()) {
            c.sim_args << arg.toString();
        }
        c.trust = row.value("trust").toBool(true);
        c.allow_downgrade = row.value("allow_downgrade").toBool(false);
        // A row without an exit code gets -1, not 0, so the omission can't pass for an expected
        // success. The same holds for `erases`.
        c.exit_code = row.value("exit_code").toInt(-1);
        c.outcome = row.value("outcome").toString().toStdString();
        c.error_kind = row.value("error_kind").toString().toStdString();
        c.record = row.value("record").toBool();
        c.erases = row.value("erases").toInt(-1);
        c.refused_check = row.value("refused_check").toString().toStdString();
        c.exception = row.value("exception").toString().toStdString();
        c.window = row.value("window").toString().toStdString();
        cases.push_back(std::move(c));
    }
    if (cases.empty()) {
        throw std::runtime_error("no release in the table");
    }
    return cases;
}

// The firmware file and its release for `c` in `dir`, as the case says they
// were made; returns the firmware's path.
inline std::string make_release_case(const TempDir& dir, const ReleaseCase& c,
                                     const ReleaseKeys& keys) {
    const std::string firmware = dir.write("app.velkf", firmware_bytes());
    // The digest and size are taken from the file as loaded back, the same bytes write_release
    // signs over. They replace the values the case inherited from the base manifest.
    const Bytes bytes = firmware_file_bytes(load_firmware_file(firmware));
    ReleaseManifest manifest = c.manifest;
    manifest.firmware_sha256 = sha256_digest(bytes);
    manifest.firmware_size = bytes.size();
    const std::string release = default_release_path(firmware);
    if (c.release == "none") {
        return firmware;
    }
    if (c.release == "unsigned") {
        write_release(firmware, manifest, nullptr);
        return firmware;
    }
    // Every value other than "other_key" is signed with the trusted key. The changed cases below
    // thus start from a properly signed release and are altered only afterwards.
    write_release(firmware, manifest, c.release == "other_key" ? &keys.other : &keys.trusted);
    if (c.release == "manifest_changed") {
        std::string text = read_text(release);
        // Edits the saved text without signing again: "Tank 1.3.0" becomes "Tank 1.3.0 (fixed)".
        // The title has to appear in the file exactly as in the manifest, since replace throws
        // std::out_of_range when find returns npos.
        const auto at = text.find(manifest.title);
        text.replace(at, manifest.title.size(), manifest.title + " (fixed)");
        write_text(release, text);
    } else if (c.release == "firmware_changed" || c.release == "firmware_changed_header_stale") {
        Bytes changed = bytes;
        // Flips the lowest bit of image byte 100, past the header: (100 * 13 + 5) & 0xFF is 25 and
        // becomes 24. The size stays the same, so only the content differs from what the release
        // describes.
        changed[FIRMWARE_HEADER_SIZE + 100] ^= 0x01;
        if (c.release == "firmware_changed") {
            // Packing again gives the changed image a header of its own, leaving the release as
            // the part that disagrees. The "header_stale" case skips this and keeps the header
            // made for the original image.
            changed = pack_firmware(ByteView(changed).subspan(FIRMWARE_HEADER_SIZE));
        }
        dir.write("app.velkf", changed);
    }
    return firmware;
}

}  // namespace velk::testing
