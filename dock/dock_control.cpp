// Starting and stopping the receiver, the status word and the log box.

#include "tavirel_dock.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTextCursor>
#include <QTextEdit>

namespace {

constexpr int logLines = 5;

} // namespace

void TavirelDock::startReceiver()
{
    // Unloading: the engine is torn down for good and OBS is going.
    if (shuttingDown)
        return;
    const quint16 listenPort = parsePort(listenPortEdit, 5000);
    const quint16 targetPort = parsePort(targetPortEdit, 5002);
    checkPassphraseLength();

    if (autoSourceCheck->isChecked() && !ensureSrtSources()) {
        QMessageBox::warning(this, tr("SRT-Quelle fehlt"),
                             tr("Die OBS-Medienquelle konnte nicht erstellt werden. Aktiviere zuerst eine Szene."),
                             QMessageBox::Ok);
        return;
    }

    // The engine's signals have set the status, buttons and log line by the
    // time start() returns.
    if (engine.start(listenPort, QHostAddress(QHostAddress::LocalHost), targetPort)) {
        openStatsPage();
        openRouterPort(listenPort);
        return;
    }

    statusLabel->setText(tr("Fehler"));
    QMessageBox::warning(this, tr("Receiver konnte nicht starten"),
                         tr("UDP-Port %1 konnte nicht geöffnet werden. Möglicherweise läuft bereits ein "
                            "anderer Receiver.")
                             .arg(listenPort),
                         QMessageBox::Ok);
}

void TavirelDock::stopReceiver()
{
    // The engine reports the stop even when idle, which resets the status.
    engine.stop();
}

void TavirelDock::onRunningChanged(bool running)
{
    statusLabel->setText(running ? tr("Aktiv") : tr("Inaktiv"));
    startButton->setEnabled(!running);
    stopButton->setEnabled(running);
    if (!running) {
        statsPage.close();
        receiverPort = 0;
        portMapper.stop();
    }
}

void TavirelDock::onStatusChanged(const QString &text)
{
    // The engine's own texts are never shown, only checked for a bind failure.
    if (text.contains(QStringLiteral("konnte nicht geöffnet werden"), Qt::CaseInsensitive))
        statusLabel->setText(tr("Fehler"));
}

void TavirelDock::appendLog(const QString &line)
{
    logBoxLines.add(line);
    emit logLineAdded(line);
}

void TavirelDock::showInLogBox(const QString &line)
{
    // A line with line feeds takes a row for each.
    logRows.append(line.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
    if (logRows.size() > logLines)
        logRows.remove(0, logRows.size() - logLines);
    logBox->setPlainText(logRows.join(QLatin1Char('\n')));
    logBox->moveCursor(QTextCursor::End);
}
