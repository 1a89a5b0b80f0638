#include "console_lines.h"

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

void writeLine(std::FILE *stream, const QString &line)
{
#ifdef Q_OS_WIN
    // The lines carry umlauts and arrows. A console takes them as UTF-16 in
    // one piece: the C runtime hands a console its bytes one at a time, and
    // a character of several UTF-8 bytes comes out garbled whatever the
    // console's code page. A file or a pipe gets UTF-8, as elsewhere.
    const HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        std::fflush(stream);
        const QString text = line + QStringLiteral("\r\n");
        DWORD written = 0;
        WriteConsoleW(handle, reinterpret_cast<const wchar_t *>(text.utf16()), DWORD(text.size()), &written,
                      nullptr);
        return;
    }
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
