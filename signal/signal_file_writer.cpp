#include "signal_file_writer.h"

#include "signal_file.h"

#include <QMutexLocker>

#include <utility>

SignalFileWriter::SignalFileWriter()
{
    // One thread, kept between the once-a-second reports; its own pool, so
    // that slow online requests on the global one never delay it.
    pool.setMaxThreadCount(1);
    pool.setExpiryTimeout(-1);
}

SignalFileWriter::~SignalFileWriter()
{
    pool.waitForDone();
}

void SignalFileWriter::publish(const QStringList &folders, const QByteArray &document)
{
    const QMutexLocker lock(&mutex);
    waiting = Report{folders, document};
    if (writing)
        return;
    writing = true;
    pool.start([this] { writeWaiting(); });
}

void SignalFileWriter::writeWaiting()
{
    QMutexLocker lock(&mutex);
    while (waiting) {
        const Report report = *std::exchange(waiting, std::nullopt);
        lock.unlock();
        signal_file::publish(report.folders, report.document);
        lock.relock();
    }
    writing = false;
}
