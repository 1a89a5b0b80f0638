#include "socket_watch.h"

#include <QAbstractSocket>
#include <QHash>
#include <QSocketNotifier>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Ready sockets taken per wake-up; more stay ready for the next one.
constexpr int eventsPerWakeUp = 64;

// A socket with a notification of its own, and what holds its reports back.
struct OwnSocket
{
    quint64 key = 0;
    std::unique_ptr<QSocketNotifier> notifier;
    // A timer descriptor: while a hold lasts the socket's notifier is off
    // and this one's is armed instead.
    int timer = -1;
    std::unique_ptr<QSocketNotifier> timerNotifier;
    bool held = false;
    // Set while the end of a hold is being reported: unless the reader holds
    // the socket again, its notifier comes back on afterwards.
    bool ending = false;

    ~OwnSocket()
    {
        notifier.reset();
        timerNotifier.reset();
        if (timer >= 0)
            ::close(timer);
    }

    bool arm(int microseconds)
    {
        itimerspec when{};
        when.it_value.tv_sec = microseconds / 1000000;
        when.it_value.tv_nsec = long(microseconds % 1000000) * 1000;
        return ::timerfd_settime(timer, 0, &when, nullptr) == 0;
    }

    void release()
    {
        arm(0); // disarms, and clears an expiry not yet read
        notifier->setEnabled(true);
        held = false;
        ending = false;
    }
};

} // namespace

struct SocketWatch::Private
{
    int epoll = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    // Sockets with a notification of their own, by descriptor and by key.
    QHash<qintptr, std::shared_ptr<OwnSocket>> own;
    QHash<quint64, OwnSocket *> ownKeys;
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
        auto socketEntry = std::make_shared<OwnSocket>();
        socketEntry->key = key;
        socketEntry->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(socketEntry->notifier.get(), &QSocketNotifier::activated, this, [this, key] { emit ready(key); });
        // Made now, so that the process holds the same descriptors for as
        // long as the socket is watched. Without one the socket is reported
        // as soon as anything waits, holds or not.
        socketEntry->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (socketEntry->timer >= 0) {
            socketEntry->timerNotifier =
                std::make_unique<QSocketNotifier>(qintptr(socketEntry->timer), QSocketNotifier::Read);
            connect(socketEntry->timerNotifier.get(), &QSocketNotifier::activated, this, [this, fd] { endHold(fd); });
        }
        d->own.insert(fd, socketEntry);
        d->ownKeys.insert(key, socketEntry.get());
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
    if (const std::shared_ptr<OwnSocket> socketEntry = d->own.take(fd))
        d->ownKeys.remove(socketEntry->key);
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

void SocketWatch::holdBack(quint64 key, int microseconds)
{
    OwnSocket *const found = d->ownKeys.value(key);
    if (!found)
        return;
    OwnSocket &socketEntry = *found;
    if (microseconds <= 0) {
        if (socketEntry.held)
            socketEntry.release();
        return;
    }
    if (socketEntry.timer < 0)
        return;
    // Arming again also clears the expiry that ended the previous hold.
    if (!socketEntry.arm(microseconds)) {
        if (socketEntry.held)
            socketEntry.release();
        return;
    }
    socketEntry.ending = false;
    if (!socketEntry.held) {
        socketEntry.notifier->setEnabled(false);
        socketEntry.held = true;
    }
}

void SocketWatch::endHold(qintptr fd)
{
    // Kept alive through the report, which may unwatch the socket.
    const std::shared_ptr<OwnSocket> socketEntry = d->own.value(fd);
    if (!socketEntry || !socketEntry->held)
        return;
    socketEntry->ending = true;
    emit ready(socketEntry->key);
    if (socketEntry->ending && d->own.value(fd) == socketEntry)
        socketEntry->release();
}
