// `velk link-test`: the link measured in the application and in the
// bootloader, nothing written. The device ends where it began.
#include <QJsonObject>

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "cli/commands.h"
#include "service/link_test.h"

namespace velk::cli {

namespace {

// The figures come from link_figures as pairs of key and variant, so a figure added there turns up
// in the JSON with nothing to change here.
QJsonObject json_of(const FirmwareLink& link) {
    QJsonObject object;
    for (const auto& [key, figure] : link_figures(link)) {
        object.insert(
            QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
            std::visit(
                [](const auto& value) {
                    // QJsonValue has no constructor for std::string, so that alternative is
                    // converted first; the other types must each convert to QJsonValue by
                    // themselves.
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                        return QJsonValue(QString::fromStdString(value));
                    } else {
                        return QJsonValue(value);
                    }
                },
                figure));
    }
    return object;
}

}  // namespace

ExitCode cmd_link_test(Context& ctx, const LinkTestOptions& options) {
    Session session(ctx.link_options());
    session.open();
    // Only a fallback: the summary line uses it when the report's application name comes back
    // empty.
    const std::string name = session.device_name();
    const std::string port = session.port().path;
    const LinkTestReport report =
        run_link_test(session, options.echoes, options.burst,
                      [&ctx](const std::string& text) { ctx.out().note(text); });

    QJsonObject object{{QStringLiteral("subcommand"), QStringLiteral("link-test")},
                       {QStringLiteral("port"), QString::fromStdString(port)},
                       {QStringLiteral("application"), QString::fromStdString(report.application)}};
    // "app" holds the figures measured in the application, beside "application", which is its
    // name; "bootloader" holds the same kind of figures for the bootloader.
    object.insert(QStringLiteral("app"), json_of(report.app));
    object.insert(QStringLiteral("bootloader"), json_of(report.bootloader));
    const std::string line =
        fmt::format("link-test {} on {}: {}",
                    report.application.empty() ? name : report.application, port, describe(report));
    ctx.out().result(object, line + "\n");
    return ExitCode::Success;
}

}  // namespace velk::cli
