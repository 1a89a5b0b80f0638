#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QString>

class QSettings;

// A further phone: the stream id its app dials with, and the local SRT port
// its own OBS media source listens on.
struct Camera
{
    QString streamId;
    quint16 port = 0;

    friend bool operator==(const Camera &a, const Camera &b) { return a.streamId == b.streamId && a.port == b.port; }
};

// Its OBS media source: "Tavirel SRTLA cam2" for the stream id cam2.
QString cameraSourceName(const QString &streamId);

// What a camera must leave to the dock's own source: its stream id and the
// two ports the receiver already uses.
struct DockIdentity
{
    QString streamId;
    quint16 listenPort = 0;
    quint16 targetPort = 0;
};

// The further cameras, in the order the user added them: the rules an entry
// must keep, its default port, and its place in the settings store. No
// widgets and no OBS here.
class CameraList
{
    Q_DECLARE_TR_FUNCTIONS(CameraList)

public:
    // More would make the dock a list to scroll and the store a place for
    // a broken value to cost time in.
    static constexpr qsizetype maxCameras = 32;

    const QList<Camera> &cameras() const { return entries; }

    // Adds the camera the user typed, an empty port meaning defaultPort();
    // returns why it was refused, or an empty text when it was added.
    QString add(const QString &streamId, const QString &portText, const DockIdentity &dock);
    // False when no camera has that id.
    bool remove(const QString &streamId);

    // Why a camera of the list clashes with what the dock's own source uses
    // now (its Stream-ID or ports may have changed since); empty when not.
    QString dockConflict(const Camera &camera, const DockIdentity &dock) const;
    // The stream ids and ports of the cameras that do not clash.
    QHash<QString, quint16> routes(const DockIdentity &dock) const;

    // The next even port above the dock's target port that neither the dock
    // nor a camera uses; 0 when none is left.
    quint16 defaultPort(const DockIdentity &dock) const;

    // The array "cameras" (streamId, port). A missing or broken value gives
    // no cameras; an entry that breaks a rule is left out.
    void load(QSettings &settings);
    // Writes nothing at all for an empty list.
    void save(QSettings &settings) const;

private:
    // The rules an entry keeps whatever the dock's settings.
    QString ownRefusal(const Camera &camera) const;

    QList<Camera> entries;
};
