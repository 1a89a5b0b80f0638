// The public IP probe behind "IP ermitteln": the maker's web service tells
// from which address the request arrived.

#include "tavirel_dock.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

void TavirelDock::queryPublicIp()
{
    if (shuttingDown)
        return;
    // The disabled button is the probe's only state: no second one starts
    // until the reply is in.
    queryIpButton->setEnabled(false);
    ipHintLabel->setText(tr("Öffentliche IP wird ermittelt …"));
    postJson(QStringLiteral("/api/network_probe.php"), QJsonObject{{QStringLiteral("action"), QStringLiteral("ip")}},
             [this](const QJsonObject &reply, int httpStatus) {
                 queryIpButton->setEnabled(true);
                 const bool ok = reply.value(QStringLiteral("ok")).toBool(false);
                 const QString ip = reply.value(QStringLiteral("ip")).toString().trimmed();
                 const QString message = reply.value(QStringLiteral("message")).toString();
                 if (ok && !ip.isEmpty()) {
                     usePublicIp(ip);
                     appendLog(tr("NETZWERK | Öffentliche IP: %1").arg(ip));
                 } else if (!message.isEmpty()) {
                     ipHintLabel->setText(message);
                 } else {
                     ipHintLabel->setText(tr("IP-Abfrage fehlgeschlagen (HTTP %1)").arg(httpStatus));
                 }
             });
}

void TavirelDock::usePublicIp(const QString &ip, bool fromRouter)
{
    publicHostFromRouter = fromRouter;
    publicHostEdit->setText(ip);
    saveSettings();
    updateUrls();
    ipHintLabel->setText(tr("Öffentliche IP erkannt: %1").arg(ip));
}
