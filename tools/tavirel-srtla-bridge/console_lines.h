#pragma once

#include <QString>

// One line on stdout, flushed at once: the tests read the bridge through a
// pipe while it runs.
void printLine(const QString &line);
