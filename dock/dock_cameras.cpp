// Further cameras: a phone each, dialing with its own stream id into an OBS
// media source of its own. The rules live in CameraList; here are the rows
// that show them, and the sources they ask for.

#include "row_layout.h"
#include "tavirel_constants.h"
#include "tavirel_dock.h"

#include <QClipboard>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

QGroupBox *TavirelDock::buildCamerasUi(QWidget *parent)
{
    auto *group = new QGroupBox(tr("Weitere Kameras"), parent);
    group->setCheckable(true);
    group->setChecked(false);
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(8, 7, 8, 8);
    // Beside the folding body, so that it shows while the box is folded.
    libsrtFaultLabel = new QLabel(group);
    libsrtFaultLabel->setWordWrap(true);
    libsrtFaultLabel->hide();
    groupLayout->addWidget(libsrtFaultLabel);
    auto *body = new QWidget(group);
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(5);
    groupLayout->addWidget(body);

    cameraRowsLayout = new QVBoxLayout;
    cameraRowsLayout->setSpacing(5);
    bodyLayout->addLayout(cameraRowsLayout);

    auto *newRow = new QWidget(body);
    auto *newLayout = rowLayout(newRow, 5);
    newLayout->addWidget(new QLabel(tr("Stream-ID"), newRow));
    cameraIdEdit = new QLineEdit(newRow);
    cameraIdEdit->setPlaceholderText(QStringLiteral("cam2"));
    cameraIdEdit->setAccessibleName(tr("Stream-ID der neuen Kamera"));
    newLayout->addWidget(cameraIdEdit, 1);
    newLayout->addWidget(new QLabel(tr("OBS"), newRow));
    cameraPortEdit = new QLineEdit(newRow);
    cameraPortEdit->setAccessibleName(tr("OBS-Port der neuen Kamera"));
    cameraPortEdit->setMaximumWidth(70);
    newLayout->addWidget(cameraPortEdit);
    bodyLayout->addWidget(newRow);

    auto *buttonRow = new QWidget(body);
    auto *buttonLayout = rowLayout(buttonRow, 5);
    buttonLayout->addStretch(1);
    auto *addButton = new QPushButton(tr("Kamera hinzufügen"), buttonRow);
    buttonLayout->addWidget(addButton);
    bodyLayout->addWidget(buttonRow);

    camerasHintLabel = new QLabel(
        tr("Jedes weitere Handy sendet mit seiner eigenen Stream-ID in eine eigene OBS-Quelle."), body);
    camerasHintLabel->setWordWrap(true);
    bodyLayout->addWidget(camerasHintLabel);

    connect(group, &QGroupBox::toggled, body, &QWidget::setVisible);
    // A folded checkable box disables its children, which OBS's themes grey
    // out: the hint stays legible. The box disables a child once more when
    // it is first polished (at its first show): polished now, that is past.
    libsrtFaultLabel->ensurePolished();
    libsrtFaultLabel->setEnabled(true);
    connect(group, &QGroupBox::toggled, libsrtFaultLabel,
            [label = libsrtFaultLabel] { label->setEnabled(true); });
    connect(addButton, &QPushButton::clicked, this, &TavirelDock::addCamera);
    connect(cameraIdEdit, &QLineEdit::returnPressed, this, &TavirelDock::addCamera);
    connect(cameraPortEdit, &QLineEdit::returnPressed, this, &TavirelDock::addCamera);
    body->hide();
    return group;
}

DockIdentity TavirelDock::dockIdentity() const
{
    // The ports the receiver starts with (startReceiver's fallbacks).
    return {streamIdEdit->text(), parsePort(listenPortEdit, 5000), parsePort(targetPortEdit, 5002)};
}

QHash<QString, quint16> TavirelDock::cameraRoutes() const
{
    return cameraList.routes(dockIdentity());
}

void TavirelDock::reopenForNewCaller(const QString &name, quint16 port)
{
    if (libsrtFault.isEmpty()) {
        reopenSrtSource(name, port);
        return;
    }
    // This reopen closes every other source's stream as well: reopened at
    // the same moment, each listens again when its phone dials anew, where
    // one by one each reopen would break the stream the last one brought
    // back. A caller unanswered while they come up asks for nothing new; one
    // still unanswered after that gets the next reopen.
    if (sourcesReopened.isValid() && sourcesReopened.elapsed() < reopenTogetherSettleMs)
        return;
    sourcesReopened.start();
    reopenSrtSource(QString::fromUtf8(tavirel::sourceName), engine.srtListenerPort());
    const QHash<QString, quint16> routes = cameraRoutes();
    for (auto route = routes.cbegin(); route != routes.cend(); ++route)
        reopenSrtSource(cameraSourceName(route.key()), route.value());
}

void TavirelDock::showLibsrtFault(const QString &version)
{
    libsrtFault = version;
    libsrtFaultLabel->setText(
        version.isEmpty()
            ? QString()
            : tr("Diese OBS-Version enthält libsrt %1: startet ein Handy neu, setzen alle Kameras kurz aus. "
                 "Ein OBS-Update behebt das.")
                  .arg(version));
    libsrtFaultLabel->setVisible(!version.isEmpty());
}

void TavirelDock::addCamera()
{
    const QString refusal = cameraList.add(cameraIdEdit->text(), cameraPortEdit->text(), dockIdentity());
    if (!refusal.isEmpty()) {
        camerasHintLabel->setText(refusal);
        return;
    }
    const Camera &added = cameraList.cameras().constLast();
    camerasHintLabel->setText(
        tr("Kamera „%1“ hinzugefügt: ihre Quelle „%2“ entsteht beim nächsten Start oder mit „Quelle reparieren“.")
            .arg(added.streamId, cameraSourceName(added.streamId)));
    cameraIdEdit->clear();
    cameraPortEdit->clear();
    rebuildCameraRows();
    saveSettings();
}

void TavirelDock::removeCamera(const QString &streamId)
{
    if (!cameraList.remove(streamId))
        return;
    // The source stays: it may sit in scenes the user arranged.
    camerasHintLabel->setText(tr("Kamera „%1“ entfernt. Ihre Quelle „%2“ bleibt in OBS, bis du sie löschst.")
                                  .arg(streamId, cameraSourceName(streamId)));
    rebuildCameraRows();
    saveSettings();
}

void TavirelDock::rebuildCameraRows()
{
    for (const CameraRow &row : cameraRows) {
        // Out of the tree at once; deleted later, as the click that removes
        // it may still be on its way out of the row's own button.
        row.box->setParent(nullptr);
        row.box->deleteLater();
    }
    cameraRows.clear();

    for (const Camera &camera : cameraList.cameras()) {
        CameraRow row;
        row.box = new QGroupBox(cameraSourceName(camera.streamId), cameraRowsLayout->parentWidget());
        auto *form = new QFormLayout(row.box);
        form->setContentsMargins(8, 7, 8, 8);
        form->setHorizontalSpacing(7);
        form->setVerticalSpacing(5);
        form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

        auto *appRow = new QWidget(row.box);
        auto *appLayout = rowLayout(appRow, 5);
        row.appAddress = new QLineEdit(appRow);
        row.appAddress->setReadOnly(true);
        appLayout->addWidget(row.appAddress);
        auto *copyButton = new QPushButton(tr("Kopieren"), appRow);
        copyButton->setMaximumWidth(78);
        appLayout->addWidget(copyButton);
        form->addRow(tr("App-Adresse:"), appRow);

        row.obsAddress = new QLineEdit(row.box);
        row.obsAddress->setReadOnly(true);
        form->addRow(tr("OBS-Adresse:"), row.obsAddress);

        auto *removeRow = new QWidget(row.box);
        auto *removeLayout = rowLayout(removeRow, 5);
        row.conflict = new QLabel(removeRow);
        row.conflict->setWordWrap(true);
        removeLayout->addWidget(row.conflict, 1);
        removeLayout->addStretch(1);
        auto *removeButton = new QPushButton(tr("Entfernen"), removeRow);
        removeLayout->addWidget(removeButton);
        form->addRow(QString(), removeRow);

        QLineEdit *appAddress = row.appAddress;
        connect(copyButton, &QPushButton::clicked, this,
                [appAddress] { QGuiApplication::clipboard()->setText(appAddress->text(), QClipboard::Clipboard); });
        const QString streamId = camera.streamId;
        connect(removeButton, &QPushButton::clicked, this, [this, streamId] { removeCamera(streamId); });
        cameraRowsLayout->addWidget(row.box);
        cameraRows.push_back(row);
    }
    refreshCameras();
}

void TavirelDock::refreshCameras()
{
    const DockIdentity dock = dockIdentity();
    const QList<Camera> &cameras = cameraList.cameras();
    for (qsizetype i = 0; i < cameras.size() && i < qsizetype(cameraRows.size()); ++i) {
        const Camera &camera = cameras.at(i);
        const CameraRow &row = cameraRows.at(size_t(i));
        row.appAddress->setText(appAddress(camera.streamId));
        row.obsAddress->setText(listenerAddress(QString::number(camera.port)));
        // Masked like the dock's own OBS address while the passphrase is.
        row.obsAddress->setEchoMode(obsAddressEdit->echoMode());
        const QString conflict = cameraList.dockConflict(camera, dock);
        row.conflict->setText(conflict.isEmpty() ? QString() : tr("Außer Betrieb: %1").arg(conflict));
        row.conflict->setVisible(!conflict.isEmpty());
    }
    const quint16 next = cameraList.defaultPort(dock);
    cameraPortEdit->setPlaceholderText(next == 0 ? QString() : QString::number(next));

    const QHash<QString, quint16> routes = cameraList.routes(dock);
    if (routes != announcedRoutes) {
        announcedRoutes = routes;
        emit camerasChanged();
    }
}

bool TavirelDock::ensureSrtSources()
{
    if (!ensureSrtSource(QString::fromUtf8(tavirel::sourceName), obsAddressEdit->text()))
        return false;
    const DockIdentity dock = dockIdentity();
    for (const Camera &camera : cameraList.cameras()) {
        // A camera that clashes with the dock's own source would fight it
        // for its port; its row says so.
        if (!cameraList.dockConflict(camera, dock).isEmpty())
            continue;
        const QString name = cameraSourceName(camera.streamId);
        if (!ensureSrtSource(name, listenerAddress(QString::number(camera.port))))
            appendLog(tr("FEHLER | Quelle „%1“ konnte nicht angelegt werden").arg(name));
    }
    return true;
}
