#pragma once

#include <QString>

// Lines on stdout and stderr as UTF-8, each flushed at once, so that a pipe
// or a log file sees them as they happen.
void printLine(const QString &line);
void printError(const QString &line);
