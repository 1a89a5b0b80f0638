// hostile_sender: the honest sender beside the hostile traffic. It registers a
// group through SrtlaSender, dials the SRT listener behind the receiver (whose
// answer lets the rest through), streams SRT data packets at a fixed bitrate over
// its links, probes the receiver with keepalives and measures their echo, and
// prints what it saw as "sender: ..." lines for the test scripts.
//
//   hostile_sender --receiver HOST:PORT --links A[,B...] [--mbps R]
//                  [--payload BYTES] [--seconds S] [--keepalive-ms MS]
//                  [--register-timeout-ms MS] [--no-dial]
//
// With --no-dial it streams without dialing first: a stranger's junk, which
// the listener never answers.
#include "quit_on_signal.h"
#include "srtla_packets.h"
#include "srtla_sender.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void say(const QString &line)
{
    const QByteArray bytes = QStringLiteral("sender: %1\n").arg(line).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    const auto index = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A keepalive of the usual 10 bytes whose stamp is this process's monotonic
// clock in microseconds: the receiver echoes it unchanged.
QByteArray makeProbe(quint64 micros)
{
    QByteArray probe = srtla::makeTypeOnly(srtla::typeKeepalive);
    srtla::appendBe32(probe, quint32(micros >> 32));
    srtla::appendBe32(probe, quint32(micros & 0xffffffffu));
    return probe;
}

// A caller's conclusion handshake to socket id 0: a connection request,
// which the receiver forwards before the listener has answered the group.
QByteArray makeConnectionRequest()
{
    QByteArray request;
    for (const quint32 word : {0x80000000u, 0u, 0u, 0u, 5u, 5u, 0x100u, 1500u, 8192u, 0xffffffffu, 0x5e4du, 0u})
        srtla::appendBe32(request, word);
    request.append(16, '\0');
    return request;
}

bool isSrtHandshake(const QByteArray &datagram)
{
    return datagram.size() >= 16 && quint8(datagram[0]) == 0x80 && datagram[1] == 0;
}

quint64 probeStamp(const QByteArray &datagram)
{
    if (datagram.size() != 10)
        return 0;
    const quint64 high = srtla::readBe32(datagram.mid(2, 4));
    const quint64 low = srtla::readBe32(datagram.mid(6, 4));
    return (high << 32) | low;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption receiverOption(QStringLiteral("receiver"), QStringLiteral("host:port"),
                                            QStringLiteral("host:port"));
    const QCommandLineOption linksOption(QStringLiteral("links"), QStringLiteral("local addresses"),
                                         QStringLiteral("a,b"));
    const QCommandLineOption mbpsOption(QStringLiteral("mbps"), QStringLiteral("bitrate"), QStringLiteral("R"),
                                        QStringLiteral("2"));
    const QCommandLineOption payloadOption(QStringLiteral("payload"), QStringLiteral("SRT payload bytes"),
                                           QStringLiteral("N"), QStringLiteral("1316"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"), QStringLiteral("streaming time"),
                                           QStringLiteral("S"), QStringLiteral("10"));
    const QCommandLineOption keepaliveOption(QStringLiteral("keepalive-ms"), QStringLiteral("probe interval"),
                                             QStringLiteral("MS"), QStringLiteral("100"));
    const QCommandLineOption registerOption(QStringLiteral("register-timeout-ms"),
                                            QStringLiteral("time to get registered"), QStringLiteral("MS"),
                                            QStringLiteral("10000"));
    const QCommandLineOption noDialOption(QStringLiteral("no-dial"), QStringLiteral("stream without dialing"));
    parser.addOptions({receiverOption, linksOption, mbpsOption, payloadOption, secondsOption, keepaliveOption,
                       registerOption, noDialOption});
    parser.process(app);

    const QStringList receiverParts = parser.value(receiverOption).split(QLatin1Char(':'));
    const QStringList linkAddresses = parser.value(linksOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (receiverParts.size() != 2 || linkAddresses.isEmpty()) {
        say(QStringLiteral("error bad arguments"));
        return 2;
    }
    const double mbps = parser.value(mbpsOption).toDouble();
    const int payload = parser.value(payloadOption).toInt();
    const double seconds = parser.value(secondsOption).toDouble();
    const int keepaliveMs = parser.value(keepaliveOption).toInt();
    const int registerTimeoutMs = parser.value(registerOption).toInt();

    SrtlaSender sender{QHostAddress(receiverParts[0]), quint16(receiverParts[1].toUInt())};
    sender.setKeepReceived(false);
    for (const QString &address : linkAddresses) {
        if (sender.addLink(QHostAddress(address)) < 0) {
            say(QStringLiteral("error cannot bind %1").arg(address));
            return 2;
        }
    }

    // Retried: under a flood the kernel may drop a registration or its answer.
    QElapsedTimer registration;
    registration.start();
    const QByteArray key = SrtlaSender::randomKey();
    bool registered = false;
    while (!registered && registration.elapsed() < registerTimeoutMs) {
        if (!sender.registerGroup(key, 0, 500))
            continue;
        registered = true;
        for (int link = 0; link < sender.linkCount() && registered; ++link) {
            bool linked = false;
            while (!linked && registration.elapsed() < registerTimeoutMs) {
                linked = sender.registerLink(link, 500);
                if (!linked && sender.lastAnswer(link) == SrtlaSender::Answer::RegisterNoGroup)
                    break; // the group went away; start over with REG1
            }
            registered = linked;
        }
    }
    if (!registered) {
        say(QStringLiteral("error not registered after %1 ms").arg(registration.elapsed()));
        return 1;
    }
    QStringList ports;
    for (int link = 0; link < sender.linkCount(); ++link)
        ports.append(QStringLiteral("%1:%2").arg(sender.localAddress(link).toString()).arg(sender.localPort(link)));
    say(QStringLiteral("registered ms=%1 group=%2 links=%3")
            .arg(registration.elapsed())
            .arg(QString::fromLatin1(sender.groupId().toHex()), ports.join(QLatin1Char(','))));

    // Dialed again every 250 ms, as SRT's callers do, until the listener's
    // handshake comes back; what comes after it is the stream's.
    QElapsedTimer dialing;
    dialing.start();
    bool answered = false;
    const QMetaObject::Connection answer =
        QObject::connect(&sender, &SrtlaSender::datagramReceived, &app, [&](int, const QByteArray &datagram) {
            answered = answered || isSrtHandshake(datagram);
        });
    const QByteArray request = makeConnectionRequest();
    int tries = 0;
    while (!parser.isSet(noDialOption) && !answered && dialing.elapsed() < registerTimeoutMs) {
        sender.send(0, request);
        ++tries;
        SrtlaSender::waitFor([&] { return answered; }, 250);
    }
    QObject::disconnect(answer);
    if (!answered && !parser.isSet(noDialOption)) {
        say(QStringLiteral("error no answer to %1 connection requests in %2 ms").arg(tries).arg(dialing.elapsed()));
        return 1;
    }
    say(QStringLiteral("dialed ms=%1 requests=%2").arg(dialing.elapsed()).arg(tries));

    QElapsedTimer clock;
    clock.start();
    quint64 sent = 0;
    quint64 acks = 0;
    quint64 otherReceived = 0;
    quint64 probesSent = 0;
    quint64 probesBack = 0;
    std::vector<double> rtts;
    std::vector<double> secondRtts;
    quint32 sequence = 1;
    QByteArray data(srtla::srtHeaderSize + payload, '\x47');

    QObject::connect(&sender, &SrtlaSender::datagramReceived, &app, [&](int, const QByteArray &datagram) {
        if (srtla::readBe16(datagram) == srtla::typeAck) {
            ++acks;
        } else if (srtla::isPacket(datagram, srtla::typeKeepalive, 10)) {
            const quint64 stamp = probeStamp(datagram);
            const double rtt = double(quint64(clock.nsecsElapsed() / 1000) - stamp) / 1000.0;
            ++probesBack;
            rtts.push_back(rtt);
            secondRtts.push_back(rtt);
        } else {
            ++otherReceived;
        }
    });

    const double datagramsPerMs = mbps * 1e6 / 8.0 / double(data.size()) / 1000.0;
    const qint64 endMs = qint64(seconds * 1000.0);
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1);
    int nextLink = 0;
    QObject::connect(&pace, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.elapsed();
        const auto due = quint64(double(qMin(now, endMs)) * datagramsPerMs);
        // A long stall does not turn into a burst bigger than 50 ms of stream.
        if (due > sent + quint64(datagramsPerMs * 50.0) + 1)
            sent = due - quint64(datagramsPerMs * 50.0);
        while (sent < due) {
            const quint32 word = sequence++ & 0x7fffffffu;
            data[0] = char(word >> 24);
            data[1] = char(word >> 16);
            data[2] = char(word >> 8);
            data[3] = char(word);
            sender.send(nextLink, data);
            nextLink = (nextLink + 1) % sender.linkCount();
            ++sent;
        }
        if (now >= endMs + 500) // the last echoes and ACKs come home first
            app.quit();
    });

    QTimer probe;
    probe.setInterval(qMax(keepaliveMs, 1));
    int probeLink = 0;
    QObject::connect(&probe, &QTimer::timeout, &app, [&] {
        if (clock.elapsed() >= endMs)
            return;
        sender.send(probeLink, makeProbe(quint64(clock.nsecsElapsed() / 1000)));
        probeLink = (probeLink + 1) % sender.linkCount();
        ++probesSent;
    });

    QTimer report;
    report.setInterval(1000);
    QObject::connect(&report, &QTimer::timeout, &app, [&] {
        say(QStringLiteral("t=%1 sent=%2 acks=%3 probes=%4 echoed=%5 rtt_median_ms=%6 rtt_max_ms=%7")
                .arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1)
                .arg(sent)
                .arg(acks)
                .arg(probesSent)
                .arg(probesBack)
                .arg(percentile(secondRtts, 0.5), 0, 'f', 3)
                .arg(percentile(secondRtts, 1.0), 0, 'f', 3));
        secondRtts.clear();
    });

    // SIGTERM ends the stream early, with the summary all the same.
    quitOnSignal(&app, [&app] { app.quit(); });
    pace.start();
    probe.start();
    report.start();
    app.exec();

    say(QStringLiteral("done sent=%1 acks=%2 other=%3 probes=%4 echoed=%5 rtt_median_ms=%6 rtt_p99_ms=%7 "
                       "rtt_max_ms=%8")
            .arg(sent)
            .arg(acks)
            .arg(otherReceived)
            .arg(probesSent)
            .arg(probesBack)
            .arg(percentile(rtts, 0.5), 0, 'f', 3)
            .arg(percentile(rtts, 0.99), 0, 'f', 3)
            .arg(percentile(rtts, 1.0), 0, 'f', 3));
    return 0;
}
