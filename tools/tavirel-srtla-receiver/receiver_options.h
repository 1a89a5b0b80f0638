#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct ReceiverOptions
{
    quint16 listenPort = 5000;
    quint16 srtPort = 5002;
    bool statistics = false;
    // The statistics page's port; 0 leaves the page closed.
    quint16 statsPort = 0;
    // The key the group feeding the listener is published under.
    QString streamId = QStringLiteral("live");
    // Open the listen port on the home router while running.
    bool mapPort = false;
    // The lease asked of the router, in seconds.
    quint32 mapLease = 3600;
    // Further SRT listeners on 127.0.0.1, by the callers' stream id.
    QHash<QString, quint16> cameras;
};

// What the command line asks for. `text` is the help or version text, or
// the reason the arguments were refused.
struct CommandLine
{
    enum class Action { Run, ShowHelp, ShowVersion, Refuse };

    Action action = Action::Run;
    ReceiverOptions options;
    QString text;
};

CommandLine parseCommandLine(const QStringList &arguments);

// One line of the form "usage: program [options]".
QString usageLine();
