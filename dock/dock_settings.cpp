// The settings store: every option in `settings`, the passphrase in the
// credential store.

#include "tavirel_dock.h"

#include <QCheckBox>
#include <QLineEdit>

namespace {

const QString listenPortKey = QStringLiteral("listenPort");
const QString targetPortKey = QStringLiteral("targetPort");
const QString publicHostKey = QStringLiteral("publicHost");
// Whether the router's port mapping wrote the IP / Domain field, which it
// may then write again when the address changes.
const QString publicHostFromRouterKey = QStringLiteral("publicHostFromRouter");
const QString streamIdKey = QStringLiteral("streamId");
const QString passwordKey = QStringLiteral("password");
const QString autoStartKey = QStringLiteral("autoStart");
const QString autoSourceKey = QStringLiteral("autoSource");
const QString linkPortsKey = QStringLiteral("linkPorts");
const QString mapPortKey = QStringLiteral("mapPort");
const QString statsPortKey = QStringLiteral("statsPort");
const QString statsEnabledKey = QStringLiteral("statsEnabled");

constexpr quint16 defaultStatsPort = 8181;

quint16 portFromSetting(const QVariant &value, quint16 fallback)
{
    bool ok = false;
    const int port = value.toString().toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 ? static_cast<quint16>(port) : fallback;
}

} // namespace

void TavirelDock::loadSettings()
{
    // Filling the widgets raises their change signals, which lead to
    // saveSettings; nothing may be written before every key has been read.
    loadingSettings = true;

    const QString listenPort = settings.value(listenPortKey, 5000).toString();
    const QString targetPort = settings.value(targetPortKey, 5002).toString();
    const QString publicHost = settings.value(publicHostKey, QString()).toString();
    publicHostFromRouter = settings.value(publicHostFromRouterKey, false).toBool();
    const QString streamId = settings.value(streamIdKey, QStringLiteral("live")).toString();
    // A plain value from an older version is used only when the credential
    // store has no entry; the next save drops it from the file.
    const QString plainPassword = settings.value(passwordKey, QString()).toString();
    const bool autoStart = settings.value(autoStartKey, true).toBool();
    const bool autoSource = settings.value(autoSourceKey, true).toBool();
    const bool linkPorts = settings.value(linkPortsKey, true).toBool();
    const bool mapPort = settings.value(mapPortKey, true).toBool();
    // No widget: the page's port and switch are kept only in the store.
    statsPort = portFromSetting(settings.value(statsPortKey, defaultStatsPort), defaultStatsPort);
    statsEnabled = settings.value(statsEnabledKey, true).toBool();

    const QString password = passphrases.load().value_or(plainPassword);

    listenPortEdit->setText(listenPort);
    targetPortEdit->setText(targetPort);
    publicHostEdit->setText(publicHost);
    streamIdEdit->setText(streamId);
    passwordEdit->setText(password);
    autoStartCheck->setChecked(autoStart);
    autoSourceCheck->setChecked(autoSource);
    linkPortsCheck->setChecked(linkPorts);
    mapPortCheck->setChecked(mapPort);
    cameraList.load(settings);
    rebuildCameraRows();

    loadingSettings = false;

    targetPortEdit->setReadOnly(linkPortsCheck->isChecked());
    if (linkPortsCheck->isChecked())
        syncTargetPortFromListenPort();
}

void TavirelDock::saveSettings()
{
    if (loadingSettings)
        return;

    settings.setValue(listenPortKey, listenPortEdit->text());
    settings.setValue(targetPortKey, targetPortEdit->text());
    settings.setValue(publicHostKey, publicHostEdit->text());
    settings.setValue(publicHostFromRouterKey, publicHostFromRouter);
    settings.setValue(streamIdKey, streamIdEdit->text());
    // Never in plain text: a plain value of an older version goes only once
    // the credential store has confirmed the write (dropPlainPassphrase).
    // Refused or without a store, the new passphrase stays in the field only
    // and the old plain value stays where it is rather than being lost.
    passphrases.store(passwordEdit->text());
    settings.setValue(autoStartKey, autoStartCheck->isChecked());
    settings.setValue(autoSourceKey, autoSourceCheck->isChecked());
    settings.setValue(linkPortsKey, linkPortsCheck->isChecked());
    settings.setValue(mapPortKey, mapPortCheck->isChecked());
    // Written back so that the store shows them to whoever wants to change them.
    settings.setValue(statsPortKey, statsPort);
    settings.setValue(statsEnabledKey, statsEnabled);
    cameraList.save(settings);
    settings.sync();
}

void TavirelDock::dropPlainPassphrase()
{
    if (!settings.contains(passwordKey))
        return;
    settings.remove(passwordKey);
    settings.sync();
}
