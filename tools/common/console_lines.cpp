#include "console_lines.h"

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

void writeLine(std::FILE *stream, const QString &line)
{
#ifdef Q_OS_WIN
    // The lines carry umlauts and arrows; a console in its OEM code page
    // would show them garbled.
    static const bool utf8Console = SetConsoleOutputCP(CP_UTF8) != 0;
    Q_UNUSED(utf8Console)
#endif
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void printLine(const QString &line)
{
    writeLine(stdout, line);
}

void printError(const QString &line)
{
    writeLine(stderr, line);
}
