#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// The window "QR-Code für die IRL-App": the app's address as a QR code with
// its text below, and beside it the link that imports it into Moblin. A
// window of its own (a child of the dock with Qt::Window), so that it can be
// put where the phone sees it.
class QrCodeWindow : public QWidget
{
    Q_OBJECT

public:
    explicit QrCodeWindow(QWidget *parent);

    // Draws both codes anew for `address`; the same text again draws nothing.
    void setAddress(const QString &address);
    QString address() const { return shownAddress; }

private:
    QString shownAddress;
    QLabel *addressCode = nullptr;
    QLabel *addressText = nullptr;
    QLabel *linkCode = nullptr;
};
