#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// A program a test runs beside itself: its output thrown away, its errors
// shown with the test's. Nothing when it does not start.
std::unique_ptr<QProcess> spawnChild(const QString &program, const QStringList &arguments);

// Asks the child to end, and ends it when it does not; nothing for none.
void stopChild(std::unique_ptr<QProcess> &process);
