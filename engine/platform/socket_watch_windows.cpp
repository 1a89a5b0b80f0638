#include "socket_watch.h"

// Qt's Windows dispatcher learns of each ready socket from a message of its
// own, at no cost for the sockets that are quiet: the sockets' readyRead
// stays in charge here.

struct SocketWatch::Private
{
};

SocketWatch::SocketWatch(QObject *parent) : QObject(parent), d(std::make_unique<Private>()) {}

SocketWatch::~SocketWatch() = default;

bool SocketWatch::watch(QAbstractSocket &, quint64, Notification)
{
    return false;
}

void SocketWatch::unwatch(QAbstractSocket &) {}

void SocketWatch::holdBack(quint64, int) {}

void SocketWatch::reportReady() {}

void SocketWatch::endHold(qintptr) {}
