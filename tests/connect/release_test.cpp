// Releases: the manifest's reader, the signature check against the trusted
// keys, the secret key file, the checks against a unit, and the real
// minisign program both ways.
#include <gtest/gtest.h>

#include <sodium.h>

#include <QProcess>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "connect/firmware_file.h"
#include "connect/release.h"
#include "support/release_fixture.h"
#include "support/temp_dir.h"

using namespace velk;
using velk::testing::firmware_bytes;
using velk::testing::manifest_for;
using velk::testing::read_text;
using velk::testing::ReleaseKeys;
using velk::testing::TempDir;
using velk::testing::write_release;
using velk::testing::write_text;

namespace {

// libsodium's smallest scrypt: the format is the same, opening it is quick.
constexpr std::uint64_t QUICK_OPSLIMIT = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
constexpr std::uint64_t QUICK_MEMLIMIT = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;

// The result of one run. The -1 stays when the program never started and is also set when it
// crashed, so a caller's comparison with 0 fails in both cases.
struct ToolRun {
    int exit_code = -1;
    std::string out;
};

// The real minisign, `input` on its standard input.
ToolRun minisign(const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
    // Standard error is folded into standard output, so `out` carries the program's error text too
    // and the tests can print it when an exit code is wrong.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), args);
    // The wait is in milliseconds. ADD_FAILURE is used because gtest's ASSERT macros return
    // without a value, which does not compile in a function that returns a ToolRun; the caller
    // gets the default -1 and goes on.
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "minisign did not start: is it installed (scripts/setup.sh)?";
        return {};
    }
    process.write(input);
    // Closing after the write gives the program an end of file once it has read `input`. Without
    // it, a prompt that wants more text than was given would wait until the timeout below.
    process.closeWriteChannel();
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll().toStdString()};
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Round trip through manifest_line and parse_manifest, compared field by field. The line must hold
// no newline because it travels as a signature's trusted comment, which is a single line in
// minisign's format.
TEST(ReleaseManifest, TheLineReadsBackAsWritten) {
    const ReleaseManifest manifest = manifest_for(firmware_bytes());
    const std::string line = manifest_line(manifest);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const ReleaseManifest read = parse_manifest(line);
    EXPECT_EQ(read.firmware_sha256, manifest.firmware_sha256);
    EXPECT_EQ(read.firmware_size, manifest.firmware_size);
    EXPECT_EQ(read.targets, manifest.targets);
    // Compared with a literal rather than with `manifest`, so this also pins the fixture's product
    // number; the unit cases further down build their hardware as product 5 and depend on it.
    EXPECT_EQ(read.hardware_product, 5);
    EXPECT_EQ(read.hardware_min, manifest.hardware_min);
    EXPECT_EQ(read.hardware_max, manifest.hardware_max);
    EXPECT_EQ(read.min_bootloader, manifest.min_bootloader);
    EXPECT_EQ(read.software_version, manifest.software_version);
    EXPECT_EQ(read.title, manifest.title);
    EXPECT_EQ(read.created, manifest.created);
}

// Apart from the first, each case is the valid line with one place changed, so a throw can be put
// down to that change alone.
TEST(ReleaseManifest, ReaderRefusesWhatItDoesNotKnow) {
    const std::string good = manifest_line(manifest_for(firmware_bytes()));
    // Returns a fresh copy of `good` with the first match replaced. If the fixture's line no
    // longer holds `from`, the expectation fails and replace() at npos throws, so an outdated case
    // cannot slip through as an unchanged line.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The edits keep the rest of the line well formed. The missing field is cut with its comma, so
    // the text is still JSON; the uppercase digest is 2 + 62 = 64 characters, the right length for
    // a SHA-256, so its case is what is wrong; 256 is one above what a byte holds. The unknown
    // field is put before "created", which therefore has to be the first key that manifest_line
    // writes.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not JSON", "timestamp:1700000000 file:app.velkf hashed"},
        {"another format", replaced("velk-release-1", "velk-release-2")},
        {"a missing field", replaced("\"min_bootloader\":\"0.9.0\",", "")},
        {"an unknown field", replaced("{\"created\"", "{\"path\":\"/etc/passwd\",\"created\"")},
        {"four version parts", replaced("\"1.3.0\"", "\"1.3.0.1\"")},
        {"a software number over a byte", replaced("\"1.3.0\"", "\"256.3.0\"")},
        {"a version that is a number", replaced("\"1.3.0\"", "130")},
        {"uppercase digest", replaced(to_hex(manifest_for(firmware_bytes()).firmware_sha256),
                                      "AB" + std::string(62, '0'))},
        {"a short digest", replaced(to_hex(manifest_for(firmware_bytes()).firmware_sha256), "ab")},
        {"no firmware at all", replaced("\"size\":2068", "\"size\":20")},
        {"a fractional size", replaced("\"size\":2068", "\"size\":2068.5")},
        {"hardware max below min", replaced("\"max\":\"1.9.99\"", "\"max\":\"0.9.99\"")},
        {"no targets", replaced("[\"Velk Tank\"]", "[]")},
        {"a target that is no text", replaced("[\"Velk Tank\"]", "[5]")},
    };
    for (const auto& [what, text] : cases) {
        EXPECT_THROW(parse_manifest(text), ReleaseFormatError) << what << ": " << text;
    }
}

// A temporary folder with app.velkf and a set of keys, made anew for each test. Tests change the
// files on disk and then call check(), which reads both the firmware and the release beside it
// again, so a change made just before the call is seen.
class ReleaseFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_.write("app.velkf", firmware_bytes()); }
    // Loads the file from disk on each call instead of keeping the bytes. A test that overwrites
    // app.velkf gets the new content, and the file must still parse as firmware or the load fails
    // first.
    Bytes firmware() const { return firmware_file_bytes(load_firmware_file(firmware_path_)); }
    ReleaseStatus check(const TrustedKeys& trusted) const {
        return check_release(default_release_path(firmware_path_), firmware(), trusted);
    }
    // The first argument of load_trusted_keys lists folders to scan and the second single key
    // files; here one file and no folder.
    TrustedKeys trusting(const std::string& pub) const { return load_trusted_keys({}, {pub}); }

    // Must stay the first member: members are built in declaration order, and both the path and
    // the keys below are made from this folder.
    TempDir dir_;
    std::string firmware_path_ = dir_ / "app.velkf";
    ReleaseKeys keys_{dir_};
};

// The cases run in order on the same release path, so each `make` has to bring the release file
// fully into its own state and not rely on what the case before it left behind.
TEST_F(ReleaseFiles, EachWayAReleaseCanFailIsItsOwnState) {
    const ReleaseManifest manifest = manifest_for(firmware());
    const TrustedKeys trusted = trusting(keys_.trusted_pub);
    struct Case {
        std::string name;
        std::function<void()> make;
        // Held per case because the result depends on it: the same correctly signed release is
        // Trusted with the fixture's key and UntrustedKey with an empty set.
        TrustedKeys trusted;
        ReleaseState state;
    };
    const std::string release_path = default_release_path(firmware_path_);
    // The lambdas capture by reference, so `manifest` and `release_path` have to outlive this
    // vector; they are declared before it in the same scope.
    const std::vector<Case> cases{
        {"signed by the trusted key",
         [&] { write_release(firmware_path_, manifest, &keys_.trusted); }, trusted,
         ReleaseState::Trusted},
        {"no release file", [&] { std::filesystem::remove(release_path); }, trusted,
         ReleaseState::NoRelease},
        {"created, never signed", [&] { write_release(firmware_path_, manifest, nullptr); },
         trusted, ReleaseState::NotSigned},
        {"signed by a key not trusted",
         [&] { write_release(firmware_path_, manifest, &keys_.other); }, trusted,
         ReleaseState::UntrustedKey},
        {"no trusted key at all", [&] { write_release(firmware_path_, manifest, &keys_.trusted); },
         TrustedKeys{}, ReleaseState::UntrustedKey},
        {"the manifest edited after signing",
         [&] {
             write_release(firmware_path_, manifest, &keys_.trusted);
             std::string text = read_text(release_path);
             // Both texts are 10 characters and the line stays readable JSON, so the edit must
             // surface as BadSignature and not as Malformed.
             text.replace(text.find("Tank 1.3.0"), 10, "Tank 9.9.9");
             write_text(release_path, text);
         },
         trusted, ReleaseState::BadSignature},
        {"the hardware range widened after signing",
         [&] {
             write_release(firmware_path_, manifest, &keys_.trusted);
             std::string text = read_text(release_path);
             // The range's upper end goes from 1.9.99 to 9.9.99, still a valid version and not
             // below the minimum. The manifest parses, and it is the signature that has to give
             // the edit away.
             text.replace(text.find("\"1.9.99\""), 8, "\"9.9.99\"");
             write_text(release_path, text);
         },
         trusted, ReleaseState::BadSignature},
        {"a signature over another file under this file's manifest",
         [&] {
             // The manifest describes the file on disk, so its digest and size match, while the
             // signature is made over the bytes of firmware_bytes(1). A check that compared the
             // manifest alone would accept this release.
             ReleaseFile release = make_release(manifest);
             sign_release(release, firmware_bytes(1), keys_.trusted);
             save_release(release, release_path);
         },
         trusted, ReleaseState::BadSignature},
        {"not a release file", [&] { write_text(release_path, "hello\n"); }, trusted,
         ReleaseState::Malformed},
    };
    for (const auto& c : cases) {
        c.make();
        const ReleaseStatus status = check(c.trusted);
        EXPECT_EQ(status.state, c.state) << c.name << ": " << status.problem;
        // Holds in both directions: a trusted release has a signer, and in the other states a
        // caller must not find one.
        EXPECT_EQ(status.state == ReleaseState::Trusted, status.signer.has_value()) << c.name;
        if (c.state != ReleaseState::Trusted && c.state != ReleaseState::NoRelease) {
            EXPECT_FALSE(status.problem.empty()) << c.name;
            // rfind with position 0 can match at the start only, so this tests that the summary
            // begins with "Unsigned: " without searching the rest of it.
            EXPECT_EQ(status.summary().rfind("Unsigned: ", 0), 0U) << status.summary();
        }
    }
}

TEST_F(ReleaseFiles, TrustedReleaseNamesItsSigner) {
    write_release(firmware_path_, manifest_for(firmware()), &keys_.trusted);
    const ReleaseStatus status = check(trusting(keys_.trusted_pub));
    // An ASSERT, since `signer` is empty in the other states and the next line dereferences it.
    ASSERT_EQ(status.state, ReleaseState::Trusted) << status.problem;
    EXPECT_EQ(status.signer->name, "line-key");
    EXPECT_EQ(status.summary(),
              "Signed by line-key (key " + key_id_hex(keys_.trusted.key_id) + ")");
}

TEST_F(ReleaseFiles, OneImageByteChangedWithItsHeaderMadeAgainIsAnotherFile) {
    write_release(firmware_path_, manifest_for(firmware()), &keys_.trusted);
    FirmwareFile file = load_firmware_file(firmware_path_);
    // One bit of the image is flipped. pack_firmware then builds a header that fits the changed
    // image, so the file loads as sound firmware and the difference shows up only against the
    // digest in the release, which was written before the change.
    file.image[100] ^= 0x01;
    dir_.write("app.velkf", pack_firmware(file.image));
    const ReleaseStatus status = check(trusting(keys_.trusted_pub));
    // WrongFirmware and not BadSignature: a release that describes a different file is told apart
    // from one whose signature fails for the file it describes.
    EXPECT_EQ(status.state, ReleaseState::WrongFirmware) << status.problem;
}

TEST_F(ReleaseFiles, PolicyRefusesAllButTrustedOnceAKeyIsTrusted) {
    write_release(firmware_path_, manifest_for(firmware()), &keys_.other);
    ReleasePolicy policy;
    policy.trusted = trusting(keys_.trusted_pub);
    // try and catch instead of EXPECT_THROW, because the failure's kind has to be looked at as
    // well; the ADD_FAILURE covers the path where nothing is thrown.
    try {
        load_released_firmware(firmware_path_, {}, policy);
        ADD_FAILURE() << "an untrusted release was let through";
    } catch (const VelkFailure& failure) {
        EXPECT_EQ(failure.kind, FailureKind::ReleaseRefused) << failure.what();
    }
    // No trusted key: as before releases, flashed and said to be unsigned.
    const auto unchecked = load_released_firmware(firmware_path_, {}, ReleasePolicy{});
    ASSERT_TRUE(unchecked->release);
    // The release file is still on disk from above, yet without a trusted key its manifest is not
    // handed out, so unverified values cannot be taken for checked ones.
    EXPECT_EQ(unchecked->release->manifest(), nullptr);
    EXPECT_FALSE(unchecked->release->enforced);
}

TEST_F(ReleaseFiles, AKeyInATrustedFolderThatIsNoKeyStopsTheRun) {
    std::filesystem::create_directory(dir_ / "trusted");
    write_text(dir_ / "trusted/a.pub", format_public_key(public_key_of(keys_.trusted)));
    // One unreadable .pub file makes the whole load throw, though a.pub beside it is a good key.
    // Skipping it would leave a key silently missing from the trusted set.
    write_text(dir_ / "trusted/b.pub", "untrusted comment: broken\nRWQ=\n");
    write_text(dir_ / "trusted/readme.txt", "not a key, not read");
    EXPECT_THROW(load_trusted_keys({dir_ / "trusted"}, {}), KeyFileError);
    std::filesystem::remove(dir_ / "trusted/b.pub");
    // The folder "absent" does not exist and counts as empty. readme.txt is still in the other
    // one, so the single key found also shows that files without the .pub ending are passed over.
    const TrustedKeys keys = load_trusted_keys({dir_ / "trusted", dir_ / "absent"}, {});
    ASSERT_EQ(keys.keys.size(), 1U);
    // The key's name is its file name without the ending, here "a" from a.pub; it is the name a
    // trusted release's summary shows for its signer.
    EXPECT_EQ(keys.keys.front().name, "a");
}

TEST(SecretKeyFile, OpensWithItsPasswordOnly) {
    const SecretKey key = generate_secret_key();
    const std::string text =
        encrypt_secret_key(key, "correct horse", QUICK_OPSLIMIT, QUICK_MEMLIMIT);
    const SecretKey opened = decrypt_secret_key(text, "correct horse");
    EXPECT_EQ(opened.key_id, key.key_id);
    EXPECT_EQ(opened.secret, key.secret);
    // Differs from the right password in its last letter, so a comparison of a shortened password
    // would be caught here.
    EXPECT_THROW(decrypt_secret_key(text, "correct horsf"), KeyFileError);
    EXPECT_THROW(decrypt_secret_key(text, ""), KeyFileError);
}

// One unit as it reports itself, and the check expected to stop the release from going onto it.
struct UnitCase {
    std::string name;
    UnitFacts unit;
    bool allow_downgrade;
    std::string refused;  // the check that refuses; empty: none
};

TEST(ReleaseAgainstUnit, EachCheckRefusesOnItsOwnValue) {
    const ReleaseManifest manifest = manifest_for(firmware_bytes());
    // The product comes first, then a three-part version. The manifest's range ends at 1.9.99
    // inclusive: in the cases below 5, 1.9.99 passes, 5, 2.0.0 is above it and 5, 0.9.99 is below
    // it.
    const HardwareVersion hardware{5, 1, 0, 10};
    // Older than the release's 1.3.0, so the downgrade check passes with it. Running 1.3.0 again
    // is allowed too, while 1.3.1 is refused unless a downgrade is allowed.
    const SoftwareVersion running{1, 2, 3};
    const std::vector<UnitCase> cases{
        {"a unit it is for", {"Velk Tank", false, hardware, running}, false, ""},
        {"the same version again",
         {"Velk Tank", false, hardware, SoftwareVersion{1, 3, 0}},
         false,
         ""},
        {"another device", {"Velk Unit", false, hardware, running}, false, "target"},
        {"another product",
         {"Velk Tank", false, HardwareVersion{6, 1, 0, 10}, running},
         false,
         "hardware"},
        {"hardware above the range",
         {"Velk Tank", false, HardwareVersion{5, 2, 0, 0}, running},
         false,
         "hardware"},
        {"hardware below the range",
         {"Velk Tank", false, HardwareVersion{5, 0, 9, 99}, running},
         false,
         "hardware"},
        {"the top of the range",
         {"Velk Tank", false, HardwareVersion{5, 1, 9, 99}, running},
         false,
         ""},
        {"a downgrade",
         {"Velk Tank", false, hardware, SoftwareVersion{1, 3, 1}},
         false,
         "downgrade"},
        {"a downgrade allowed", {"Velk Tank", false, hardware, SoftwareVersion{2, 0, 0}}, true, ""},
        {"a unit that tells no hardware",
         {"Velk Tank", false, std::nullopt, running},
         false,
         "hardware"},
        {"a unit in its bootloader",
         {"Velk Bootloader", true, std::nullopt, std::nullopt},
         false,
         ""},
    };
    for (const auto& c : cases) {
        const auto checks = check_unit(manifest, c.unit, c.allow_downgrade);
        // check_unit reports target, hardware and downgrade each time, even where one refuses or
        // cannot be carried out, so the list has three entries for every case.
        ASSERT_EQ(checks.size(), 3U) << c.name;
        std::string refused;
        for (const auto& check : checks) {
            // Keeps the name of the first check that refuses, to be compared with the case's
            // `refused`; it stays empty when none does.
            if (check.status == CheckStatus::Refused && refused.empty()) {
                refused = check.check;
            }
            // In its bootloader a unit tells neither its hardware nor its software version, so
            // every check must come back as NotChecked with a note saying why. That differs from
            // an application that tells no hardware, which is refused.
            if (c.unit.in_bootloader) {
                EXPECT_EQ(check.status, CheckStatus::NotChecked) << c.name << " " << check.check;
                EXPECT_FALSE(check.note.empty()) << c.name;
            }
        }
        EXPECT_EQ(refused, c.refused) << c.name;
        const auto failure = check_refusal(checks, "in its application");
        // A failure must exist exactly when the case expects a refusal, so NotChecked results
        // alone do not stop a unit in its bootloader.
        ASSERT_EQ(failure.has_value(), !c.refused.empty()) << c.name;
        if (failure) {
            EXPECT_EQ(failure->kind, FailureKind::ReleaseRefused);
            EXPECT_NE(failure->message.find(c.refused + " check"), std::string::npos)
                << failure->message;
        }
    }
}

TEST(ReleaseAgainstUnit, BootloaderAndVersionAfter) {
    const ReleaseManifest manifest = manifest_for(firmware_bytes());
    EXPECT_EQ(check_bootloader(manifest, {0, 9, 0}).status, CheckStatus::Passed);
    // The parts are compared from the left: 8 is below 9, and the 255 behind it cannot make up for
    // that.
    EXPECT_EQ(check_bootloader(manifest, {0, 8, 255}).status, CheckStatus::Refused);
    const auto failure =
        check_refusal({check_bootloader(manifest, {0, 8, 7})}, "in its bootloader");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->message.find("the unit has 0.8.7, the release at least 0.9.0"),
              std::string::npos)
        << failure->message;
    // After flashing, the unit has to report the release's own version. Still reporting the old
    // 1.2.3 is a refusal, and so is reporting none at all; here a missing value is not let off as
    // NotChecked.
    EXPECT_EQ(check_version_after(manifest, SoftwareVersion{1, 3, 0}).status, CheckStatus::Passed);
    EXPECT_EQ(check_version_after(manifest, SoftwareVersion{1, 2, 3}).status, CheckStatus::Refused);
    EXPECT_EQ(check_version_after(manifest, std::nullopt).status, CheckStatus::Refused);
}

// The same fixture under a suite name of its own, so the tests that need the minisign program can
// be picked or left out with a gtest filter.
class MinisignInterop : public ReleaseFiles {};

TEST_F(MinisignInterop, KeysAndSignaturesMinisignMadeAreTrusted) {
    const std::string pub = dir_ / "ms.pub";
    const std::string sec = dir_ / "ms.key";
    // -W: no password, so this half needs no scrypt; velk itself refuses to
    // sign with such a key (below).
    const ToolRun made = minisign({"-G", "-W", "-p", q(pub), "-s", q(sec)});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // Passed below with -t, so minisign signs the manifest line as its trusted comment. That is
    // how a release made without velk still carries a manifest that velk can check.
    const std::string line = manifest_line(manifest_for(firmware()));
    const std::string release = default_release_path(firmware_path_);
    // Each pass signs the same file into the same release path, first in minisign's default way,
    // over a hash of the file, then with -l over the file itself. velk has to accept both.
    for (const bool legacy : {false, true}) {
        QStringList args{"-S", "-s",       q(sec), "-m",   q(firmware_path_),
                         "-x", q(release), "-t",   q(line)};
        if (legacy) {
            args << "-l";
        }
        const ToolRun signed_run = minisign(args);
        ASSERT_EQ(signed_run.exit_code, 0) << signed_run.out;
        const ReleaseStatus status = check(trusting(pub));
        EXPECT_EQ(status.state, ReleaseState::Trusted)
            << (legacy ? "legacy: " : "") << status.problem;
        ASSERT_TRUE(load_release(release).signature);
        // Makes sure the two passes really produced different kinds of signature; otherwise the
        // loop could test one kind twice.
        EXPECT_EQ(load_release(release).signature->prehashed, !legacy);
    }
    EXPECT_THROW(load_secret_key(sec, ""), KeyFileError);
}

TEST_F(MinisignInterop, WhatVelkSignsMinisignVerifies) {
    const std::string sec = dir_ / "velk.key";
    // The fixture's trusted key, saved as an encrypted key file so that minisign can sign with it
    // further down. The quick limits keep its opening short.
    write_text(sec, encrypt_secret_key(keys_.trusted, "pw", QUICK_OPSLIMIT, QUICK_MEMLIMIT));
    write_release(firmware_path_, manifest_for(firmware()), &keys_.trusted);
    const ToolRun verified = minisign({"-V", "-p", q(keys_.trusted_pub), "-m", q(firmware_path_),
                                       "-x", q(default_release_path(firmware_path_))});
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    // minisign prints the trusted comment when a signature verifies, so the manifest line must
    // appear in its output word for word.
    EXPECT_NE(verified.out.find(manifest_line(manifest_for(firmware()))), std::string::npos)
        << verified.out;
    // A key file velk wrote opens in minisign with its password.
    const std::string other = dir_ / "other.velkf.release";
    // Writes to a path of its own: the release velk signed has to stay in place for the tampering
    // step below. The password comes on standard input, ended by a newline as if typed.
    const ToolRun signed_run = minisign(
        {"-S", "-s", q(sec), "-m", q(firmware_path_), "-x", q(other), "-t", q("x")}, "pw\n");
    EXPECT_EQ(signed_run.exit_code, 0) << signed_run.out;
    // A velk-signed release with one byte of the firmware changed fails in minisign too.
    FirmwareFile file = load_firmware_file(firmware_path_);
    // Flips the top bit of one image byte; repacking keeps the file loadable, and the release
    // beside it is left as it was.
    file.image[7] ^= 0x80;
    dir_.write("app.velkf", pack_firmware(file.image));
    const ToolRun tampered = minisign({"-V", "-p", q(keys_.trusted_pub), "-m", q(firmware_path_),
                                       "-x", q(default_release_path(firmware_path_))});
    EXPECT_NE(tampered.exit_code, 0) << tampered.out;
}

// minisign's own password-protected key, with its full scrypt: the key a
// release manager makes.
TEST_F(MinisignInterop, VelkSignsWithAPasswordProtectedKeyMinisignMade) {
    const std::string pub = dir_ / "rm.pub";
    const std::string sec = dir_ / "rm.key";
    // The password is given twice because minisign asks for it again when it makes a key.
    const ToolRun made = minisign({"-G", "-p", q(pub), "-s", q(sec)}, "s3cret\ns3cret\n");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    const SecretKey key = load_secret_key(sec, "s3cret");
    // A signature carries the id of its key, and that id selects the trusted public key, so the
    // opened secret key must have the same id as the .pub file made with it.
    EXPECT_EQ(key.key_id, load_public_key(pub).key_id);
    write_release(firmware_path_, manifest_for(firmware()), &key);
    const ToolRun verified = minisign({"-V", "-p", q(pub), "-m", q(firmware_path_), "-x",
                                       q(default_release_path(firmware_path_))});
    EXPECT_EQ(verified.exit_code, 0) << verified.out;
    // The same release has to pass in both programs: minisign has verified it above, and velk now
    // trusts it through the public key minisign wrote.
    EXPECT_EQ(check(trusting(pub)).state, ReleaseState::Trusted);
}

}  // namespace
