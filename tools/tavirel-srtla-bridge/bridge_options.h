#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct BridgeOptions
{
    // The UDP port on 127.0.0.1 the SRT caller sends to.
    quint16 srtPort = 0;
    // At most one address of each family: a link goes to the one of its own.
    QList<QHostAddress> receiverAddresses;
    quint16 receiverPort = 0;
    // One link per local address, in this order: link 0 is the first.
    QList<QHostAddress> links;
    // No keepalives of our own: a link counts as alive while anything comes
    // back on it, and a silent link is probed with REG2 only.
    bool passiveProbe = false;
};

struct BridgeCommandLine
{
    enum class Action { Run, ShowHelp, Refuse };

    Action action = Action::Run;
    BridgeOptions options;
    // The help text, or why the arguments were refused.
    QString text;
};

BridgeCommandLine parseBridgeCommandLine(const QStringList &arguments);
