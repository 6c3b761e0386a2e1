// `velk link-test`: the link measured in the application and in the
// bootloader, nothing written. The device ends where it began.
#include <QJsonObject>

#include <fmt/format.h>

#include "cli/commands.h"
#include "connect/bootloader.h"
#include "connect/link_probe.h"

namespace velk::cli {

namespace {

struct RoleMeasure {
    std::string role;  // "app" or "bootloader"
    RoundTrip trip;
    EchoBurst burst;
};

RoleMeasure measure(VelkConnect& link, std::string role, const LinkTestOptions& options) {
    RoleMeasure out{std::move(role), measure_round_trip(link, options.echoes),
                    echo_burst(link, options.burst)};
    return out;
}

QJsonObject json_of(const RoleMeasure& m) {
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
    VelkGeneralCommands* cmd = &session.open();
    const std::string name = session.device_name();
    const std::string port = session.port().path;
    const bool began_in_bootloader = cmd->as_bootloader() != nullptr;
    std::vector<RoleMeasure> measures;
    measures.push_back(measure(cmd->connect, began_in_bootloader ? "bootloader" : "app", options));
    std::string application = began_in_bootloader ? std::string() : name;
    // The other firmware, then back to the first.
    if (auto* bootloader = cmd->as_bootloader()) {
        bootloader->confirm();
        ctx.out().note("Starting the application");
        bootloader->go_to_app();
        cmd = &session.await(Session::Expect::Application);
        application = session.device_name();
        measures.push_back(measure(cmd->connect, "app", options));
        ctx.out().note("Resetting into the bootloader again");
        cmd->system_reset();
        session.await(Session::Expect::Bootloader);
    } else {
        ctx.out().note(fmt::format("Resetting {} into its bootloader", name));
        cmd->system_reset();
        cmd = &session.await(Session::Expect::Bootloader);
        measures.push_back(measure(cmd->connect, "bootloader", options));
        ctx.out().note("Starting the application again");
        cmd->as_bootloader()->go_to_app();
        session.await(Session::Expect::Application);
    }

    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("link-test")},
                       {QStringLiteral("port"), QString::fromStdString(port)},
                       {QStringLiteral("application"), QString::fromStdString(application)}};
    std::string line =
        fmt::format("link-test {} on {}:", application.empty() ? name : application, port);
    for (const RoleMeasure& m : measures) {
        object.insert(QString::fromStdString(m.role), json_of(m));
        line += fmt::format(" {}: echo {}; burst {};", m.role, describe(m.trip), describe(m.burst));
    }
    line.pop_back();
    ctx.out().result(object, line + "\n");
    return ExitCode::Success;
}

}  // namespace velk::cli
