// The further cameras' rules, default ports and stored form.

#include "camera_list.h"

#include "tavirel_constants.h"

#include <QSettings>

#include <algorithm>

namespace {

const QString arrayKey = QStringLiteral("cameras");
const QString streamIdKey = QStringLiteral("streamId");
const QString portKey = QStringLiteral("port");

// SRT carries at most 512 bytes of stream id.
constexpr qsizetype longestStreamId = 512;

// What both an SRT stream id and the path of the app's srtla:// address
// carry without escaping.
bool isPlainIdCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
           || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') || c == QLatin1Char('_')
           || c == QLatin1Char('.');
}

// Ids that differ only in case would look like one camera in OBS's source
// list and in the app.
bool sameId(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

quint16 portFromText(const QString &text)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    return ok && port >= 1 && port <= 65535 ? static_cast<quint16>(port) : 0;
}

} // namespace

QString cameraSourceName(const QString &streamId)
{
    return QString::fromUtf8(tavirel::sourceName) + QLatin1Char(' ') + streamId;
}

QString CameraList::add(const QString &streamId, const QString &portText, const DockIdentity &dock)
{
    if (entries.size() >= maxCameras)
        return tr("Mehr als %1 weitere Kameras sind nicht möglich.").arg(maxCameras);
    Camera camera{streamId.trimmed(), 0};
    if (portText.trimmed().isEmpty()) {
        camera.port = defaultPort(dock);
        if (camera.port == 0)
            return tr("Über dem OBS-Port ist kein Port mehr frei: bitte einen Port eintragen.");
    } else {
        camera.port = portFromText(portText);
        if (camera.port == 0)
            return tr("„%1“ ist kein Port von 1 bis 65535.").arg(portText.trimmed());
    }
    QString refusal = ownRefusal(camera);
    if (refusal.isEmpty())
        refusal = dockConflict(camera, dock);
    if (refusal.isEmpty())
        entries.append(camera);
    return refusal;
}

bool CameraList::remove(const QString &streamId)
{
    return entries.removeIf([&](const Camera &camera) { return camera.streamId == streamId; }) > 0;
}

QString CameraList::ownRefusal(const Camera &camera) const
{
    if (camera.streamId.isEmpty())
        return tr("Die Kamera braucht eine Stream-ID.");
    if (camera.streamId.size() > longestStreamId)
        return tr("Die Stream-ID darf höchstens %1 Zeichen lang sein.").arg(longestStreamId);
    if (!std::all_of(camera.streamId.cbegin(), camera.streamId.cend(), isPlainIdCharacter))
        return tr("Die Stream-ID „%1“ darf nur Buchstaben (A–Z, ohne Umlaute), Ziffern und - _ . enthalten.")
            .arg(camera.streamId);
    for (const Camera &other : entries) {
        if (sameId(other.streamId, camera.streamId))
            return tr("Die Kamera „%1“ gibt es schon.").arg(other.streamId);
        if (other.port == camera.port)
            return tr("Port %1 gehört schon zur Kamera „%2“.").arg(camera.port).arg(other.streamId);
    }
    return QString();
}

QString CameraList::dockConflict(const Camera &camera, const DockIdentity &dock) const
{
    const QString mainSource = QString::fromUtf8(tavirel::sourceName);
    if (sameId(camera.streamId, dock.streamId))
        return tr("„%1“ ist die Stream-ID der Quelle „%2“.").arg(camera.streamId, mainSource);
    if (camera.port == dock.listenPort)
        return tr("Port %1 ist der SRTLA-Port des Receivers.").arg(camera.port);
    if (camera.port == dock.targetPort)
        return tr("Port %1 ist der OBS-Port der Quelle „%2“.").arg(camera.port).arg(mainSource);
    return QString();
}

QHash<QString, quint16> CameraList::routes(const DockIdentity &dock) const
{
    QHash<QString, quint16> routes;
    for (const Camera &camera : entries) {
        if (dockConflict(camera, dock).isEmpty())
            routes.insert(camera.streamId, camera.port);
    }
    return routes;
}

quint16 CameraList::defaultPort(const DockIdentity &dock) const
{
    // Even, so that the cameras continue the dock's own series 5000, 5002.
    for (int port = (dock.targetPort + 2) & ~1; port <= 65534; port += 2) {
        const bool taken = port == dock.listenPort
                           || std::any_of(entries.cbegin(), entries.cend(),
                                          [port](const Camera &camera) { return camera.port == port; });
        if (!taken)
            return static_cast<quint16>(port);
    }
    return 0;
}

void CameraList::load(QSettings &settings)
{
    entries.clear();
    // A size that is no number reads as 0; a huge one is cut to the bound.
    const qsizetype stored = std::min<qsizetype>(settings.beginReadArray(arrayKey), maxCameras);
    for (qsizetype i = 0; i < stored; ++i) {
        settings.setArrayIndex(static_cast<int>(i));
        const Camera camera{settings.value(streamIdKey).toString(),
                            portFromText(settings.value(portKey).toString())};
        if (camera.port != 0 && ownRefusal(camera).isEmpty())
            entries.append(camera);
    }
    settings.endArray();
}

void CameraList::save(QSettings &settings) const
{
    // Entries of a longer list before would otherwise stay behind.
    settings.remove(arrayKey);
    if (entries.isEmpty())
        return;
    settings.beginWriteArray(arrayKey, static_cast<int>(entries.size()));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        settings.setArrayIndex(static_cast<int>(i));
        settings.setValue(streamIdKey, entries.at(i).streamId);
        settings.setValue(portKey, entries.at(i).port);
    }
    settings.endArray();
}
