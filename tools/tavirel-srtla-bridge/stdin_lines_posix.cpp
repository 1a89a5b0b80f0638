#include "stdin_lines.h"

#include <QSocketNotifier>
#include <cerrno>
#include <unistd.h>
#include <utility>

StdinLines::StdinLines(QObject *parent) : QObject(parent)
{
    notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StdinLines::readAvailable);
}

void StdinLines::readAvailable()
{
    // The notifier says there is something: data or the end. One read per
    // notification, so a blocking descriptor never blocks us.
    char buffer[4096];
    const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (size < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (size > 0) {
        pending.append(buffer, qsizetype(size));
        deliverLines(false);
        return;
    }
    // End of input, or an error that will not go away: stop watching, or the
    // notifier would fire for ever.
    notifier->setEnabled(false);
    deliverLines(true);
    emit closed();
}

void StdinLines::deliverLines(bool final)
{
    qsizetype end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        emit lineReceived(QString::fromUtf8(line).trimmed());
    }
    if (final && !pending.isEmpty())
        emit lineReceived(QString::fromUtf8(std::exchange(pending, {})).trimmed());
}
