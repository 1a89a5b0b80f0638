/*
 * Forwards its slots to the free print functions of console_lines.h, turning the statistics into
 * one key=value line first.
 */
#include "console_output.h"

#include "console_lines.h"

// The leading :: reaches the free function; a bare name would call this slot again without end.
void ConsoleOutput::printLine(const QString &line)
{
    ::printLine(line);
}

void ConsoleOutput::printError(const QString &line)
{
    ::printError(line);
}

void ConsoleOutput::printStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                                    qulonglong bytes)
{
    ::printLine(QStringLiteral("groups=%1 paths=%2 mbps=%3 packets=%4 bytes=%5")
                    .arg(groups)
                    .arg(paths)
                    .arg(megabitsPerSecond, 0, 'f', 3)
                    .arg(packets)
                    .arg(bytes));
}
