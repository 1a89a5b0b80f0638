// The dock's side of the router's port: opened while the receiver runs,
// unless the user switched it off; its lines go to the log and the hint.
#include "tavirel_dock.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

void TavirelDock::openRouterPort(quint16 port)
{
    receiverPort = port;
    if (mapPortCheck->isChecked())
        portMapper.start(port);
}

void TavirelDock::onMapPortToggled(bool on)
{
    if (loadingSettings || receiverPort == 0)
        return;
    if (on)
        portMapper.start(receiverPort);
    else
        portMapper.stop();
}

void TavirelDock::showRouterLine(const QString &line)
{
    appendLog(line);
    ipHintLabel->setText(line);
}

void TavirelDock::adoptRouterAddress(const QString &address)
{
    // An address the user entered, or a DynDNS name, stays.
    const QString shown = publicHostEdit->text().trimmed();
    if (shown == address || (!shown.isEmpty() && !publicHostFromRouter))
        return;
    // The hint keeps the router's line, which says more.
    const QString hint = ipHintLabel->text();
    usePublicIp(address, true);
    ipHintLabel->setText(hint);
}
