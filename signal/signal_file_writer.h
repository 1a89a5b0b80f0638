#pragma once

#include <QByteArray>
#include <QMutex>
#include <QStringList>
#include <QThreadPool>

#include <optional>

// Writes the signal file on a thread of its own: a disk that a recording
// keeps busy can hold a file system call for tens of milliseconds, and the
// caller is OBS's user-interface thread. Only the newest report waiting is
// written, so a slow disk skips snapshots instead of queueing them, and the
// last report handed over is always the last one written.
class SignalFileWriter
{
public:
    SignalFileWriter();
    // Waits for the writes still under way, so the last report reaches the
    // file before the plug-in goes.
    ~SignalFileWriter();

    // Returns at once; signal_file::publish runs later on the writer's thread.
    void publish(const QStringList &folders, const QByteArray &document);

private:
    struct Report
    {
        QStringList folders;
        QByteArray document;
    };
    void writeWaiting();

    QMutex mutex;
    std::optional<Report> waiting; // under mutex
    bool writing = false;          // under mutex: a task is on its way or running
    QThreadPool pool;              // of one thread
};
