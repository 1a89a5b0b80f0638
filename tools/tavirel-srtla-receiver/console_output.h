#pragma once

#include <QObject>
#include <QString>

// The program's lines on stdout and stderr: UTF-8, each flushed at once, so
// a pipe or a log file sees them as they happen.
class ConsoleOutput : public QObject
{
    Q_OBJECT

public:
    explicit ConsoleOutput(QObject *parent = nullptr);

public slots:
    void printLine(const QString &line);
    void printError(const QString &line);
    void printStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                         qulonglong bytes);
};
