#pragma once

#include "scratch_settings.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QVariantMap>

class TavirelDock;

// A fresh HOME and settings location for one test: the dock's QSettings and
// the credential store never see the developer's own. The router's port
// is off in it ("mapPort" false).
class ScratchHome
{
public:
    ScratchHome();
    ~ScratchHome();

    QString settingsFile() const;
    // Writes keys into the store the dock will open, before it is built.
    void seed(const QVariantMap &values) const;
    // The keys as they are on disk now.
    QVariantMap stored() const;

private:
    QTemporaryDir dir;
    ScratchSettings settings{dir.path()};
};

// The dock's widgets, found the way a user finds them: by label and text.
struct DockView
{
    explicit DockView(TavirelDock &dock);

    QLineEdit *listenPort = nullptr;
    QLineEdit *targetPort = nullptr;
    QLineEdit *publicHost = nullptr;
    QLineEdit *streamId = nullptr;
    QLineEdit *password = nullptr;
    QLineEdit *appAddress = nullptr;
    QLineEdit *obsAddress = nullptr;
    QLabel *status = nullptr;
    QLabel *version = nullptr;
    QCheckBox *linkPorts = nullptr;
    QCheckBox *autoStart = nullptr;
    QCheckBox *autoSource = nullptr;
    QCheckBox *mapPort = nullptr;
    QPushButton *start = nullptr;
    QPushButton *stop = nullptr;
    QPushButton *repair = nullptr;
    QPushButton *togglePassword = nullptr;
    QPushButton *copyPassword = nullptr;
    QPushButton *copyAddress = nullptr;
    QPushButton *qrCode = nullptr;
    QGroupBox *addresses = nullptr;
    QGroupBox *log = nullptr;
    QTextEdit *logBox = nullptr;

    bool complete() const;
};

// The "Weitere Kameras" group and its rows, found by titles, labels,
// accessible names and texts.
struct CameraView
{
    explicit CameraView(TavirelDock &dock);

    QGroupBox *group = nullptr;
    QLineEdit *streamId = nullptr;
    QLineEdit *port = nullptr;
    QPushButton *add = nullptr;
    QLabel *hint = nullptr;
    // The word on a libsrt that breaks several cameras, beside the folding
    // body.
    QLabel *libsrtFault = nullptr;

    // One camera's row, by its source's title "Tavirel SRTLA <id>"; its
    // pointers are null when there is no such row.
    struct Row
    {
        QGroupBox *box = nullptr;
        QLineEdit *appAddress = nullptr;
        QLineEdit *obsAddress = nullptr;
        QPushButton *copy = nullptr;
        QPushButton *remove = nullptr;
        QLabel *conflict = nullptr;
    };
    Row row(const QString &streamId) const;
    // The rows' titles, top to bottom.
    QStringList rowTitles() const;

    bool complete() const;

private:
    TavirelDock &dock;
};

// Settings with both start-up options and the statistics page off, so a
// dock built in a test does nothing on its own and takes no TCP port.
QVariantMap quietSettings(const QVariantMap &more = {});

// Replaces the text of a field as a user would: select all, type, Return.
void retype(QLineEdit *field, const QString &text);

// Arranges for the next modal message box to be read and closed with OK;
// the title and text land in the given strings.
void closeNextMessageBox(QString *title, QString *text);
