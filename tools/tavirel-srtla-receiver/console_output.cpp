#include "console_output.h"

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

void writeLine(std::FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

ConsoleOutput::ConsoleOutput(QObject *parent) : QObject(parent)
{
#ifdef Q_OS_WIN
    // The lines carry umlauts and arrows; a console in its OEM code page
    // would show them garbled.
    SetConsoleOutputCP(CP_UTF8);
#endif
}

void ConsoleOutput::printLine(const QString &line)
{
    writeLine(stdout, line);
}

void ConsoleOutput::printError(const QString &line)
{
    writeLine(stderr, line);
}

void ConsoleOutput::printStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                                    qulonglong bytes)
{
    writeLine(stdout, QStringLiteral("groups=%1 paths=%2 mbps=%3 packets=%4 bytes=%5")
                          .arg(groups)
                          .arg(paths)
                          .arg(megabitsPerSecond, 0, 'f', 3)
                          .arg(packets)
                          .arg(bytes));
}
