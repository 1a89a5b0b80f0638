#include "socket_watch.h"

#include <QAbstractSocket>
#include <QHash>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Ready sockets taken per wake-up; more stay ready for the next one.
constexpr int eventsPerWakeUp = 64;

} // namespace

struct SocketWatch::Private
{
    int epoll = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // Sockets with a notification of their own, by descriptor; children of
    // the watch.
    QHash<qintptr, QSocketNotifier *> own;
};

SocketWatch::SocketWatch(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (d->epoll < 0)
        return;
    d->notifier = std::make_unique<QSocketNotifier>(qintptr(d->epoll), QSocketNotifier::Read);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, &SocketWatch::reportReady);
}

SocketWatch::~SocketWatch()
{
    d->notifier.reset();
    if (d->epoll >= 0)
        ::close(d->epoll);
}

bool SocketWatch::watch(QAbstractSocket &socket, quint64 key, Notification notification)
{
    const qintptr fd = socket.socketDescriptor();
    if (d->epoll < 0 || fd < 0 || d->own.contains(fd))
        return false;
    if (notification == Notification::OwnNotifier) {
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, key] { emit ready(key); });
        d->own.insert(fd, notifier);
    } else {
        // Level-triggered: what a reader leaves is reported again.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(d->epoll, EPOLL_CTL_ADD, int(fd), &event) != 0)
            return false;
    }
    // Qt's own read notifier of the socket, a child of its socket engine.
    // Off, Qt's dispatcher no longer polls the socket, and nothing switches it
    // on again but Qt's own reads, which a watched socket is spared.
    const QList<QSocketNotifier *> notifiers = socket.findChildren<QSocketNotifier *>();
    for (QSocketNotifier *notifier : notifiers) {
        if (notifier->type() == QSocketNotifier::Read && notifier->socket() == fd)
            notifier->setEnabled(false);
    }
    return true;
}

void SocketWatch::unwatch(QAbstractSocket &socket)
{
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0)
        return;
    if (QSocketNotifier *notifier = d->own.take(fd))
        delete notifier;
    else if (d->epoll >= 0)
        ::epoll_ctl(d->epoll, EPOLL_CTL_DEL, int(fd), nullptr);
}

void SocketWatch::reportReady()
{
    epoll_event events[eventsPerWakeUp];
    int ready;
    do {
        ready = ::epoll_wait(d->epoll, events, eventsPerWakeUp, 0);
    } while (ready < 0 && errno == EINTR);
    // A receiver may unwatch or close sockets meanwhile; their keys name
    // nothing then, and it ignores them.
    for (int i = 0; i < ready; ++i)
        emit this->ready(events[i].data.u64);
}
