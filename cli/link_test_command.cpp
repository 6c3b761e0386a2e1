// `velk link-test`: the link measured in the application and in the
// bootloader, nothing written. The device ends where it began.
#include <QJsonObject>

#include <fmt/format.h>

#include <array>
#include <utility>

#include "cli/commands.h"
#include "service/link_test.h"

namespace velk::cli {

namespace {

QJsonObject json_of(const FirmwareLink& m) {
    return QJsonObject{
        {QStringLiteral("echoes"), m.trip.echoes},
        {QStringLiteral("answered"), m.trip.answered},
        {QStringLiteral("median_ms"), m.trip.median_ms},
        {QStringLiteral("p90_ms"), m.trip.p90_ms},
        {QStringLiteral("max_ms"), m.trip.max_ms},
        {QStringLiteral("burst_sent"), m.burst.sent},
        {QStringLiteral("burst_answered"), m.burst.answered},
        {QStringLiteral("busy"),
         m.burst.queues() ? QStringLiteral("queue") : QStringLiteral("drop")},
    };
}

}  // namespace

ExitCode cmd_link_test(Context& ctx, const LinkTestOptions& options) {
    Session session(ctx.link_options());
    session.open();
    const std::string name = session.device_name();
    const std::string port = session.port().path;
    const LinkTestReport report =
        run_link_test(session, options.echoes, options.burst,
                      [&ctx](const std::string& text) { ctx.out().note(text); });

    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("link-test")},
                       {QStringLiteral("port"), QString::fromStdString(port)},
                       {QStringLiteral("application"), QString::fromStdString(report.application)}};
    std::string line = fmt::format(
        "link-test {} on {}:", report.application.empty() ? name : report.application, port);
    // In the order measured: the firmware the device began in first.
    const std::pair<const char*, const FirmwareLink*> app{"app", &report.app};
    const std::pair<const char*, const FirmwareLink*> bootloader{"bootloader", &report.bootloader};
    for (const auto& [role, measured] :
         report.began_in_bootloader ? std::array{bootloader, app} : std::array{app, bootloader}) {
        object.insert(QString::fromUtf8(role), json_of(*measured));
        line += fmt::format(" {}: echo {}; burst {};", role, describe(measured->trip),
                            describe(measured->burst));
    }
    line.pop_back();
    ctx.out().result(object, line + "\n");
    return ExitCode::Success;
}

}  // namespace velk::cli
