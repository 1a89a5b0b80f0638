#pragma once

#include <QObject>
#include <QString>

// The receiver's lines, as slots the engine's signals connect to.
class ConsoleOutput : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

public slots:
    void printLine(const QString &line);
    void printError(const QString &line);
    void printStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                         qulonglong bytes);
};
