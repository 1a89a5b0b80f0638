// tavirel-srtla-receiver: the engine without OBS, printing its log and
// status lines until SIGINT or SIGTERM, serving the statistics page and
// opening the port on the home router when asked to.
#include "console_output.h"
#include "port_mapper.h"
#include "quit_on_signal.h"
#include "receiver_options.h"
#include "srtla_engine.h"
#include "stats_document.h"
#include "stats_page.h"
#include "tavirel_version.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTimer>

namespace {

// Exit code for refused arguments and for a port that cannot be opened.
constexpr int exitFailure = 2;
// How long a quit waits for the router to take the port back.
constexpr int quitWaitMs = 3000;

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

    portmap::PortMapper portMapper(options.mapLease);
    QObject::connect(&portMapper, &portmap::PortMapper::logMessage, &console, &ConsoleOutput::printLine);

    // Installed before start() so that a signal arriving meanwhile is not lost.
    quitOnSignal(&app, [&app, &engine, &portMapper] {
        // stop() prints its lines even when it is not running; only the
        // first signal should. A second one quits at once.
        if (!engine.isRunning()) {
            QCoreApplication::quit();
            return;
        }
        engine.stop();
        if (!portMapper.isActive()) {
            QCoreApplication::quit();
            return;
        }
        // The router's port goes back before the program ends, or after a
        // bounded wait when the router does not answer.
        QObject::connect(&portMapper, &portmap::PortMapper::stopped, &app, &QCoreApplication::quit);
        QTimer::singleShot(quitWaitMs, &app, &QCoreApplication::quit);
        portMapper.stop();
    });

    engine.setCameraPorts(options.cameras);
    if (!engine.start(options.listenPort, QHostAddress(QHostAddress::LocalHost), options.srtPort)) {
        console.printError(lastStatus);
        return exitFailure;
    }
    // As in the dock: a port that is taken costs the page, not the receiver.
    stats::StatsPage statsPage([&engine, &options] { return stats::document(engine, options.streamId); },
                               [&options] { return options.streamId; });
    QObject::connect(&statsPage, &stats::StatsPage::logMessage, &console, &ConsoleOutput::printError);
    if (options.statsPort != 0)
        statsPage.open(options.statsPort);
    if (options.mapPort)
        portMapper.start(options.listenPort);
    return app.exec();
}
