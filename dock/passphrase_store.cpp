#include "passphrase_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

PassphraseStore::PassphraseStore(const QString &service, const QString &key, int timeoutMs)
    : service(service), key(key), timeoutMs(timeoutMs)
{
}

PassphraseStore::~PassphraseStore()
{
    finishWrites();
}

std::optional<QString> PassphraseStore::load()
{
    // The job is asynchronous and may never answer (a D-Bus peer that hangs):
    // a local loop with a time-out keeps OBS start-up from hanging with it.
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->setKey(key);

    QEventLoop loop;
    bool finished = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *) {
        finished = true;
        error = job->error();
        text = job->textData();
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!finished || (error != QKeychain::NoError && error != QKeychain::EntryNotFound)) {
        // No store (or none that answers): keep the passphrase out of it for
        // the rest of this run rather than retry on every save.
        available = false;
        stored.reset();
        return std::nullopt;
    }
    if (error == QKeychain::EntryNotFound) {
        stored = QString();
        return std::nullopt;
    }
    stored = text;
    return text;
}

void PassphraseStore::store(const QString &passphrase)
{
    if (!available)
        return;
    wanted = passphrase;
    if (!writing)
        startWrite();
}

void PassphraseStore::startWrite()
{
    if (stored && *stored == wanted) {
        emit saved();
        return;
    }

    const QString value = wanted;
    QKeychain::Job *job = nullptr;
    if (value.isEmpty()) {
        auto *remove = new QKeychain::DeletePasswordJob(service);
        job = remove;
    } else {
        auto *write = new QKeychain::WritePasswordJob(service);
        write->setTextData(value);
        job = write;
    }
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->setKey(key);
    writing = true;
    connect(job, &QKeychain::Job::finished, this, [this, value](QKeychain::Job *done) {
        writing = false;
        const QKeychain::Error error = done->error();
        if (error == QKeychain::NoError || (value.isEmpty() && error == QKeychain::EntryNotFound)) {
            stored = value;
            emit saved();
        } else {
            stored.reset(); // unknown now: the next save tries again
        }
        // Changes typed while this job ran: write the latest one.
        if (stored != wanted && (error == QKeychain::NoError || error == QKeychain::EntryNotFound))
            startWrite();
    });
    job->start();
}

void PassphraseStore::finishWrites()
{
    if (!writing)
        return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (!writing)
            loop.quit();
    });
    poll.start(10);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}
