#pragma once

#include <QDialog>
#include <QString>

class QLabel;

// The window "QR-Code für die IRL-App": the app's address as a QR code with
// its text below, and beside it the link that imports it into Moblin. A
// dialog without modality: it stays above OBS, and OBS stays usable while the
// phone scans.
class QrCodeWindow : public QDialog
{
    Q_OBJECT

public:
    explicit QrCodeWindow(QWidget *parent);

    // Draws both codes anew for `address`; the same text again draws nothing.
    void setAddress(const QString &address);

private:
    QString shownAddress;
    QLabel *addressCode = nullptr;
    QLabel *addressText = nullptr;
    QLabel *linkCode = nullptr;
};
