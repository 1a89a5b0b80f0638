#pragma once

#include <QObject>
#include <QString>

#include <optional>

// The SRT passphrase in the operating system's credential store, through
// QtKeychain and never its plain-text fallback (passphrase_store.cpp), or on
// Windows in Credential Manager (passphrase_store_windows.cpp: OBS's Windows
// dependencies carry no QtKeychain). When no store answers, the
// passphrase is simply not kept: it lives only as long as the widget holding it.
class PassphraseStore : public QObject
{
    Q_OBJECT

public:
    explicit PassphraseStore(const QString &service, const QString &key, int timeoutMs = 3000);
    // Waits for a write still on its way (finishWrites).
    ~PassphraseStore() override;

    // Reads the entry synchronously, bounded by the time-out. Empty when there
    // is no entry or no store; a store that fails or hangs is not written later.
    std::optional<QString> load();

    // Writes the passphrase in the background if it differs from what the
    // store holds; an empty passphrase removes the entry. `saved` follows once
    // the store holds it, at once when it already did.
    void store(const QString &passphrase);

    // Waits (bounded) for a write still on its way, so a dock built right
    // after this one reads what was stored last.
    void finishWrites();

signals:
    // The store confirmed that it holds a passphrase handed to store(), or
    // confirmed its removal. Only now may another copy of it be dropped.
    void saved();

private:
    void startWrite();

    QString service;
    QString key;
    int timeoutMs;
    bool available = true;
    bool writing = false;
    std::optional<QString> stored;
    QString wanted;
};
