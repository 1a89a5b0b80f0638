#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

// Lines typed or piped into stdin, delivered in the event loop, so that
// commands never block the datagram traffic.
class StdinLines : public QObject
{
    Q_OBJECT

public:
    explicit StdinLines(QObject *parent = nullptr);

signals:
    // Without the line break; a last line without one counts too.
    void lineReceived(const QString &line);
    void closed();

private:
    void readAvailable();
    void deliverLines(bool final);

    QSocketNotifier *notifier = nullptr;
    QByteArray pending;
};
