// tavirel-srtla-bridge: a local SRT caller's traffic over several SRTLA
// links, steered from stdin, until SIGINT or SIGTERM.
#include "bridge_commands.h"
#include "bridge_options.h"
#include "console_lines.h"
#include "quit_on_signal.h"
#include "srtla_bridge.h"
#include "stdin_lines.h"

#include <QCoreApplication>
#include <cstdio>
#include <utility>

namespace {

constexpr int exitFailure = 2;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavirel-srtla-bridge"));

    const BridgeCommandLine commandLine = parseBridgeCommandLine(QCoreApplication::arguments());
    switch (commandLine.action) {
    case BridgeCommandLine::Action::Refuse:
        std::fprintf(stderr, "tavirel-srtla-bridge: %s\n", qPrintable(commandLine.text));
        std::fprintf(stderr, "usage: tavirel-srtla-bridge --srt-port P --receiver HOST:PORT "
                             "[--receiver [IPV6]:PORT] --links A,B,... [--passive-probe]\n");
        return exitFailure;
    case BridgeCommandLine::Action::ShowHelp:
        printLine(commandLine.text.trimmed());
        return 0;
    case BridgeCommandLine::Action::Run:
        break;
    }

    SrtlaBridge bridge(commandLine.options);
    QObject::connect(&bridge, &SrtlaBridge::statusLine, &app, printLine);

    bool quitting = false;
    quitOnSignal(&app, [&bridge, &quitting] {
        // One summary, however many signals arrive.
        if (std::exchange(quitting, true))
            return;
        for (const QString &line : bridge.statistics())
            printLine(line);
        QCoreApplication::quit();
    });

    // The end of stdin is not the end of the bridge: tests often start it
    // with nothing to say, and a shell's `&` closes stdin.
    StdinLines input;
    QObject::connect(&input, &StdinLines::lineReceived, &app,
                     [&bridge](const QString &line) { runBridgeCommand(bridge, line); });

    if (!bridge.start())
        return exitFailure;
    return app.exec();
}
