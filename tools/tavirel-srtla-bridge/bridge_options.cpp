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

// "192.0.2.1:5000" or "[2001:db8::1]:5000".
bool parseEndpoint(const QString &text, QHostAddress &address, quint16 &port)
{
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0 || !parsePort(text.mid(colon + 1), port))
        return false;
    QString host = text.left(colon);
    const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    if (bracketed)
        host = host.mid(1, host.size() - 2);
    return address.setAddress(host)
           && (address.protocol() == QAbstractSocket::IPv6Protocol) == bracketed;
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
    const QCommandLineOption receiver(
        QStringLiteral("receiver"),
        QStringLiteral("The SRTLA receiver, IPv6 in brackets; once for each family it is reached over, "
                       "each link going to the address of its own."),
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

    const QStringList targets = parser.values(receiver);
    for (const QString &target : targets) {
        QHostAddress address;
        quint16 port = 0;
        if (!parseEndpoint(target, address, port))
            return refuse(QStringLiteral("--receiver needs host:port, e.g. 127.0.0.1:5000 or [::1]:5000"));
        for (const QHostAddress &known : std::as_const(options.receiverAddresses)) {
            if (known.protocol() == address.protocol())
                return refuse(QStringLiteral("--receiver: one address of each family"));
        }
        if (!options.receiverAddresses.isEmpty() && port != options.receiverPort)
            return refuse(QStringLiteral("--receiver: one port for every address"));
        options.receiverAddresses.append(address);
        options.receiverPort = port;
    }
    if (targets.isEmpty())
        return refuse(QStringLiteral("--receiver needs host:port, e.g. 127.0.0.1:5000 or [::1]:5000"));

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
