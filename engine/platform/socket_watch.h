#pragma once

#include <QObject>

#include <memory>

class QAbstractSocket;

// Tells which of many sockets have datagrams or error reports waiting,
// through one notification of the event loop where the platform allows it.
// On Linux, Qt's event dispatcher polls every enabled socket notifier on each
// wake-up: with a thousand sender groups that walk costs more than their
// datagrams, and Qt peeks at a socket before it reports it readable and needs
// a read of its own to watch it again. One epoll set behind one notifier
// costs the same for one socket as for thousands. Where the dispatcher
// already reports each ready socket by itself (Windows), watch() declines and
// the sockets' own readyRead stays in charge.
class SocketWatch : public QObject
{
    Q_OBJECT

public:
    // A socket with traffic on nearly every wake-up (the SRTLA socket) is
    // better off with a notification of its own: one system call less per
    // wake-up than a socket of the shared set.
    enum class Notification { Shared, OwnNotifier };

    explicit SocketWatch(QObject *parent = nullptr);
    ~SocketWatch() override;

    // Takes over the read notification of a bound or connected socket:
    // ready(key) reports it from now on, and Qt's own notification of it is
    // switched off (should it come on again, readyRead wakes the socket's
    // reader as well, which costs time but loses nothing). False when the
    // platform leaves this to Qt, or the socket could not be added.
    bool watch(QAbstractSocket &socket, quint64 key, Notification notification = Notification::Shared);
    // Call before the socket closes.
    void unwatch(QAbstractSocket &socket);

    // For a socket with its own notification, once its reader has emptied
    // it: its next report waits until `microseconds` from now, and then
    // comes at once if anything arrived meanwhile. A stream's datagrams that
    // arrive close together are read in one wake-up then, not one each. A
    // reader that does not hold the socket again from that report, or holds
    // it for 0, has it reported as soon as anything waits, as before. Does
    // nothing where the platform leaves the sockets to Qt.
    void holdBack(quint64 key, int microseconds);

signals:
    // A watched socket has something to read, or an error report. While it
    // has, every wake-up reports it again: a reader may leave the rest of a
    // flood for later.
    void ready(quint64 key);

private:
    void reportReady();
    void endHold(qintptr fd);

    struct Private;
    std::unique_ptr<Private> d;
};
