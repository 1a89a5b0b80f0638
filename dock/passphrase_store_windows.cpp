// The passphrase in Windows' Credential Manager. Its calls answer at once and
// locally, so reads and writes happen right here; a write is never still on
// its way.

#include "passphrase_store.h"

#include "credential_store_windows.h"

namespace {

std::string targetName(const QString &service, const QString &key)
{
    return (service + QLatin1Char('/') + key).toStdString();
}

} // namespace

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
    const credential_store::Reply reply = credential_store::read(targetName(service, key));
    switch (reply.status) {
    case credential_store::Status::failed:
        // A store that refuses: keep the passphrase out of it for the rest
        // of this run rather than retry on every save.
        available = false;
        stored.reset();
        return std::nullopt;
    case credential_store::Status::notFound:
        stored = QString();
        return std::nullopt;
    case credential_store::Status::done:
        break;
    }
    stored = QString::fromStdString(reply.secret);
    return stored;
}

void PassphraseStore::store(const QString &passphrase)
{
    if (!available)
        return;
    wanted = passphrase;
    startWrite();
}

void PassphraseStore::startWrite()
{
    if (stored && *stored == wanted) {
        emit saved();
        return;
    }
    const std::string target = targetName(service, key);
    const credential_store::Reply reply = wanted.isEmpty()
                                              ? credential_store::remove(target)
                                              : credential_store::write(target, key.toStdString(),
                                                                        wanted.toStdString());
    if (reply.status == credential_store::Status::done
        || (wanted.isEmpty() && reply.status == credential_store::Status::notFound)) {
        stored = wanted;
        emit saved();
    } else {
        stored.reset(); // unknown now: the next save tries again
    }
}

void PassphraseStore::finishWrites()
{
    // Every write has ended when store() returns.
}
