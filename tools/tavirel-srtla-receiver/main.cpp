// tavirel-srtla-receiver: the engine without OBS, printing its log and
// status lines until SIGINT or SIGTERM, and serving the statistics page when
// asked to.
#include "console_output.h"
#include "quit_on_signal.h"
#include "receiver_options.h"
#include "srtla_engine.h"
#include "stats_document.h"
#include "stats_page.h"
#include "tavirel_version.h"

#include <QCoreApplication>
#include <QHostAddress>

namespace {

// Exit code for refused arguments and for a port that cannot be opened.
constexpr int exitFailure = 2;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavirel-srtla-receiver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TAVIREL_VERSION));

    ConsoleOutput console;
    const CommandLine commandLine = parseCommandLine(QCoreApplication::arguments());
    switch (commandLine.action) {
    case CommandLine::Action::Refuse:
        console.printError(commandLine.text);
        console.printError(usageLine());
        return exitFailure;
    case CommandLine::Action::ShowHelp:
    case CommandLine::Action::ShowVersion:
        console.printLine(commandLine.text.trimmed());
        return 0;
    case CommandLine::Action::Run:
        break;
    }
    const ReceiverOptions &options = commandLine.options;

    SrtlaEngine engine;
    QString lastStatus;
    QObject::connect(&engine, &SrtlaEngine::logMessage, &console, &ConsoleOutput::printLine);
    QObject::connect(&engine, &SrtlaEngine::statusChanged, &console, &ConsoleOutput::printLine);
    QObject::connect(&engine, &SrtlaEngine::statusChanged, &app,
                     [&lastStatus](const QString &text) { lastStatus = text; });
    if (options.statistics)
        QObject::connect(&engine, &SrtlaEngine::statisticsChanged, &console, &ConsoleOutput::printStatistics);

    // Installed before start() so that a signal arriving meanwhile is not lost.
    quitOnSignal(&app, [&engine] {
        // stop() prints its lines even when it is not running; only the
        // first signal should.
        if (engine.isRunning())
            engine.stop();
        QCoreApplication::quit();
    });

    if (!engine.start(options.listenPort, QHostAddress(QHostAddress::LocalHost), options.srtPort)) {
        console.printError(lastStatus);
        return exitFailure;
    }
    // As in the dock: a port that is taken costs the page, not the receiver.
    stats::StatsPage statsPage([&engine, &options] { return stats::document(engine, options.streamId); });
    QObject::connect(&statsPage, &stats::StatsPage::logMessage, &console, &ConsoleOutput::printError);
    if (options.statsPort != 0)
        statsPage.open(options.statsPort);
    return app.exec();
}
