#pragma once

#include <QObject>

#include <functional>

// Runs `onQuit` in the event loop of `context`'s thread whenever the user
// asks the program to end: SIGINT or SIGTERM, or Ctrl+C and the console
// closing on Windows. Call once, before the event loop starts.
void quitOnSignal(QObject *context, std::function<void()> onQuit);
