#pragma once

#include <QObject>
#include <functional>

// Runs `onQuit` in the event loop of `context`'s thread on SIGINT or
// SIGTERM. Call once, before the event loop starts.
void quitOnSignal(QObject *context, std::function<void()> onQuit);
