/*
 * Turns the argument list into a CommandLine that tells the caller to run, show a text or refuse.
 * Nothing is printed and the program is not ended here. Syntax errors come first, then help,
 * version and stray arguments, and only then the option values. The first fault sets Refuse with
 * its reason and returns at once, so the options count only when the action is still Run. Options
 * not given keep the defaults of ReceiverOptions.
 */
#include "receiver_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

// Digits only: toUInt() would also take "+5" or " 5".
bool digitsOnly(const QString &text, int longest)
{
    // The length cap keeps toUInt() from overflowing: callers allow 5 or 6 digits, at most 999999.
    if (text.isEmpty() || text.size() > longest)
        return false;
    // Compared with ASCII '0' to '9' because QChar::isDigit() also accepts digits of other
    // scripts.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Writes `port` only on success, so a refused text leaves the default in place. Leading zeros
// count towards the five digits: "00080" gives 80, "000080" is refused.
bool parsePort(const QString &text, quint16 &port)
{
    if (!digitsOnly(text, 5))
        return false;
    const uint value = text.toUInt();
    if (value < 1 || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

} // namespace

// Takes the program's name from the application, so setApplicationName() has to run before this.
QString usageLine()
{
    return QStringLiteral("usage: %1 [--listen-port N] [--srt-port M] [--stats] [--stats-port P] [--stream-id ID] "
                          "[--map-port] [--map-lease S] [--camera ID=PORT ...]")
        .arg(QCoreApplication::applicationName());
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("SRTLA receiver: bonds the senders' links on a UDP port and hands the SRT stream "
                       "to a local SRT listener on 127.0.0.1."));
    const QCommandLineOption listenPort(QStringLiteral("listen-port"),
                                        QStringLiteral("UDP port the senders register on (default 5000)."),
                                        QStringLiteral("N"));
    const QCommandLineOption srtPort(QStringLiteral("srt-port"),
                                     QStringLiteral("Port of the SRT listener on 127.0.0.1 (default 5002)."),
                                     QStringLiteral("M"));
    const QCommandLineOption statistics(QStringLiteral("stats"),
                                        QStringLiteral("Print a statistics line once a second."));
    const QCommandLineOption statsPort(
        QStringLiteral("stats-port"),
        QStringLiteral("Serve the statistics page at http://127.0.0.1:P/stats (off unless given)."),
        QStringLiteral("P"));
    const QCommandLineOption streamId(
        QStringLiteral("stream-id"),
        QStringLiteral("Key of the sender feeding the listener on the statistics page (default live)."),
        QStringLiteral("ID"));
    const QCommandLineOption mapPort(
        QStringLiteral("map-port"),
        QStringLiteral("Open the listen port on the home router (UPnP, NAT-PMP or PCP) while running."));
    const QCommandLineOption mapLease(QStringLiteral("map-lease"),
                                      QStringLiteral("Lease asked of the router, in seconds (default 3600)."),
                                      QStringLiteral("S"));
    const QCommandLineOption camera(
        QStringLiteral("camera"),
        QStringLiteral("A further SRT listener on 127.0.0.1:PORT for callers whose stream id is ID; repeatable."),
        QStringLiteral("ID=PORT"));
    parser.addOptions({listenPort, srtPort, statistics, statsPort, streamId, mapPort, mapLease, camera});
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    CommandLine result;
    // parse() only records an error, while process() would print it and exit by itself. An unknown
    // option is therefore refused even next to --help.
    if (!parser.parse(arguments)) {
        result.action = CommandLine::Action::Refuse;
        result.text = parser.errorText();
        return result;
    }
    // --help-all comes with the help option; it shows the same here.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        result.action = CommandLine::Action::ShowHelp;
        result.text = parser.helpText();
        return result;
    }
    // Reached only without --help, so help wins when both are given, and neither looks at the
    // option values.
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::ShowVersion;
        result.text = QCoreApplication::applicationName() + QLatin1Char(' ')
            + QCoreApplication::applicationVersion() + QLatin1Char('\n');
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.action = CommandLine::Action::Refuse;
        result.text = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
        return result;
    }
    // True when the option is absent or valid; otherwise it fills in the refusal for the caller to
    // return.
    const auto readPort = [&](const QCommandLineOption &option, quint16 &port) {
        if (!parser.isSet(option) || parsePort(parser.value(option), port))
            return true;
        result.action = CommandLine::Action::Refuse;
        result.text = QStringLiteral("Invalid port '%1' for --%2: expected 1 to 65535.")
                          .arg(parser.value(option), option.names().first());
        return false;
    };
    // The || stops at the first bad port, so its message is not overwritten by a later one. An
    // explicit 0 is refused for --stats-port too; leaving the option out is what keeps the page
    // closed.
    if (!readPort(listenPort, result.options.listenPort) || !readPort(srtPort, result.options.srtPort)
        || !readPort(statsPort, result.options.statsPort))
        return result;
    result.options.statistics = parser.isSet(statistics);
    result.options.mapPort = parser.isSet(mapPort);
    if (parser.isSet(mapLease)) {
        const QString text = parser.value(mapLease);
        // Text that is not a number becomes 0, which the range check below refuses with the same
        // message. Six digits are enough for 604800.
        const uint seconds = digitsOnly(text, 6) ? text.toUInt() : 0;
        // UPnP's longest lease is a week.
        if (seconds < 2 || seconds > 604800) {
            result.action = CommandLine::Action::Refuse;
            result.text = QStringLiteral("Invalid lease '%1' for --map-lease: expected 2 to 604800 seconds.")
                              .arg(parser.value(mapLease));
            return result;
        }
        result.options.mapLease = seconds;
    }
    const QStringList cameras = parser.values(camera);
    for (const QString &entry : cameras) {
        // Splits at the last '=', so an ID may contain one: "a=b=5004" gives ID "a=b" and port
        // 5004. Without any '=' the ID comes out empty and the entry is refused.
        const QString id = entry.section(QLatin1Char('='), 0, -2);
        quint16 port = 0;
        // parsePort() has to come before the comparison that uses `port`. srtPort is already final
        // here wherever --srt-port stood on the command line: with --srt-port 6000, "cam=6000" is
        // refused and "cam=5002" accepted.
        if (id.isEmpty() || !parsePort(entry.section(QLatin1Char('='), -1), port) ||
            result.options.cameras.contains(id) || port == result.options.srtPort) {
            result.action = CommandLine::Action::Refuse;
            result.text = QStringLiteral("Invalid camera '%1' for --camera: expected ID=PORT, each ID once, "
                                         "a port other than --srt-port.")
                              .arg(entry);
            return result;
        }
        result.options.cameras.insert(id, port);
    }
    // isSet() tells an empty value, as in "--stream-id=", from a missing option: the first is
    // refused, the second keeps "live".
    if (parser.isSet(streamId)) {
        result.options.streamId = parser.value(streamId);
        if (result.options.streamId.isEmpty()) {
            result.action = CommandLine::Action::Refuse;
            result.text = QStringLiteral("Empty stream id for --stream-id.");
            return result;
        }
    }
    return result;
}
