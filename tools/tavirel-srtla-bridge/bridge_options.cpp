#include "bridge_options.h"

#include <QCommandLineParser>

namespace {

bool parsePort(const QString &text, quint16 &port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return false;
    port = quint16(value);
    return true;
}

BridgeCommandLine refuse(const QString &reason)
{
    BridgeCommandLine result;
    result.action = BridgeCommandLine::Action::Refuse;
    result.text = reason;
    return result;
}

} // namespace

BridgeCommandLine parseBridgeCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Carries a local SRT caller's datagrams over several SRTLA links to a receiver.\n"
                       "Commands on stdin, one a line: close N, rebind N, restart, dark, light, stall MS, delay MS, drop N, stats."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    const QCommandLineOption srtPort(QStringLiteral("srt-port"),
                                     QStringLiteral("UDP port on 127.0.0.1 for the SRT caller."),
                                     QStringLiteral("port"));
    const QCommandLineOption receiver(QStringLiteral("receiver"), QStringLiteral("The SRTLA receiver."),
                                      QStringLiteral("host:port"));
    const QCommandLineOption links(QStringLiteral("links"),
                                   QStringLiteral("Local addresses, one link each, comma-separated."),
                                   QStringLiteral("a,b,..."));
    const QCommandLineOption passive(
        QStringLiteral("passive-probe"),
        QStringLiteral("Send no keepalives; probe silent links with REG2 only."));
    parser.addOptions({help, srtPort, receiver, links, passive});

    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    if (parser.isSet(help)) {
        BridgeCommandLine result;
        result.action = BridgeCommandLine::Action::ShowHelp;
        result.text = parser.helpText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().first()));

    BridgeCommandLine result;
    BridgeOptions &options = result.options;
    if (!parsePort(parser.value(srtPort), options.srtPort))
        return refuse(QStringLiteral("--srt-port needs a port from 1 to 65535"));

    const QString target = parser.value(receiver);
    const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || !options.receiverAddress.setAddress(target.left(colon)) ||
        !parsePort(target.mid(colon + 1), options.receiverPort))
        return refuse(QStringLiteral("--receiver needs host:port, e.g. 127.0.0.1:5000"));

    const QStringList addresses = parser.value(links).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &text : addresses) {
        QHostAddress address;
        if (!address.setAddress(text.trimmed()))
            return refuse(QStringLiteral("--links: not an address: %1").arg(text));
        options.links.append(address);
    }
    if (options.links.isEmpty())
        return refuse(QStringLiteral("--links needs at least one local address"));

    options.passiveProbe = parser.isSet(passive);
    return result;
}
