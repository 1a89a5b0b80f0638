#pragma once

#include "camera_list.h"
#include "passphrase_store.h"
#include "port_mapper.h"
#include "rate_limited_log.h"
#include "signal_file_writer.h"
#include "srtla_engine.h"
#include "stats_page.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

class QCheckBox;
class QGroupBox;
class QJsonObject;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class LinkView;
class QrCodeWindow;
class QVBoxLayout;

// The reply of the maker's web service, or an error reply in its place, with
// the HTTP status (0 when no response arrived).
using JsonReplyCallback = std::function<void(const QJsonObject &reply, int httpStatus)>;

// The panel inside OBS that configures and drives the receiver. It owns the
// settings store and the engine; its widgets live in Qt's parent tree.
class TavirelDock : public QWidget
{
    Q_OBJECT

public:
    TavirelDock();
    ~TavirelDock() override;

    // Called by the module's unload step before the front end removes the
    // dock: the engine is torn down silently and no longer reports here.
    void shutdown();

    // The statistics document (stats/) for what the receiver relays now,
    // with the group feeding the listener under the dock's stream id.
    QByteArray statsDocument() const;

    // The further cameras a caller may name: stream id to the local SRT port
    // of the camera's own source. A camera whose id or port the dock's own
    // settings now use is left out; its row in the dock says why.
    QHash<QString, quint16> cameraRoutes() const;

    // The libsrt of this OBS closes every SRT source with any one of them:
    // the "Weitere Kameras" box says so, also while folded, and a source
    // reopened for a new caller takes the others along. An empty version
    // ends both (plugin/ decides when it applies).
    void showLibsrtFault(const QString &version);

signals:
    // Every log line, as it comes, also those the log box holds back: the
    // OBS log follows it (plugin/) within a bound of its own, without the
    // dock knowing libobs.
    void logLineAdded(const QString &line);
    // After each statistics report of the engine, once a second while the
    // receiver runs and once at its stop: statsDocument() has news.
    void statisticsReported();
    // cameraRoutes() changed: a camera was added or removed, or the dock's
    // own Stream-ID or ports took one out or gave it back.
    void camerasChanged();

private slots:
    void startReceiver();
    void stopReceiver();
    void createOrRepairSource();
    void saveSettings();
    void copyMoblinAddress();
    void copyPassword();
    void togglePasswordVisibility();
    void syncTargetPortFromListenPort();
    void updateUrls();
    void appendLog(const QString &line);
    void updateStatistics(int groups, int paths, double megabitsPerSecond, qulonglong packets,
                          qulonglong bytes);
    void queryPublicIp();

private:
    friend struct TavirelDockTestAccess;

    void buildUi();
    void loadSettings();
    // Once the credential store holds the passphrase, a plain value of an
    // older version is removed from `settings`.
    void dropPlainPassphrase();

    // Online requests (online/): returns at once; the callback runs later on
    // this thread, at most once, and not at all once the dock is gone.
    void postJson(const QString &path, const QJsonObject &body, JsonReplyCallback callback);

    // Media source operations (plugin/): true when the source of that name
    // was updated with that input, or created and placed in the current scene.
    bool ensureSrtSource(const QString &name, const QString &input);
    // Opens the named source's input again for a caller it does not answer,
    // when the engine reports one.
    void reopenSrtSource(const QString &name, quint16 port);
    // The reopen for a caller the source's listener did not answer: that
    // source's alone, or every source's where libsrtFault says so.
    void reopenForNewCaller(const QString &name, quint16 port);
    // The dock's own source, then each camera's: false when the dock's own
    // failed; a camera's failure is logged.
    bool ensureSrtSources();

    // The two address forms (dock_addresses.cpp): the app's, with a stream
    // id, and the OBS listener's on a port, with the passphrase.
    QString appAddress(const QString &streamId) const;
    QString listenerAddress(const QString &port) const;

    // The feeding stream's links (dock_links.cpp), at each statistics report.
    QGroupBox *buildLinksUi(QWidget *parent);
    void showLinks();

    // Further cameras (dock_cameras.cpp).
    QGroupBox *buildCamerasUi(QWidget *parent);
    DockIdentity dockIdentity() const;
    void addCamera();
    void removeCamera(const QString &streamId);
    // One row per camera of cameraList, then refreshCameras().
    void rebuildCameraRows();
    // The rows' addresses and clashes, the default port, camerasChanged().
    void refreshCameras();

    static quint16 parsePort(const QLineEdit *field, quint16 fallback);
    // A passphrase SRT refuses keeps the OBS listener from opening without a
    // word: the log says so, the address stays as it is.
    void checkPassphraseLength();
    void onLinkPortsToggled(bool on);
    void onRunningChanged(bool running);
    void onStatusChanged(const QString &text);
    // A line within the log box's bound, or a summary of those held back.
    void showInLogBox(const QString &line);
    // The statistics page (stats/), served while the receiver runs: opened
    // after a successful start, unless switched off, on the stored port.
    void openStatsPage();
    // The publisher the statistics page and its overlay name after the
    // dock: the Stream-ID as it stands.
    QString statsFeedKey() const;
    // The SRTLA port on the home router (portmap/), open while the receiver
    // runs, unless switched off: opened after a successful start.
    void openRouterPort(quint16 port);
    void onMapPortToggled(bool on);
    // A line of the port mapper: the log and the hint line.
    void showRouterLine(const QString &line);
    // The router's public address fills an empty IP / Domain field, and
    // follows the router in one that it filled.
    void adoptRouterAddress(const QString &address);
    // Writes the machine's public address into the IP / Domain field, as
    // "IP ermitteln" and the router report it.
    void usePublicIp(const QString &ip, bool fromRouter = false);
    // The window with the app's address as a QR code, made at its first use.
    void showQrCodeWindow();

    QSettings settings;
    // Before the engine, so that it outlives it: the engine's last report may
    // still be on its way to disk.
    SignalFileWriter signalFileWriter;
    SrtlaEngine engine;
    // After the engine, so that it goes first: its document reads the engine.
    stats::StatsPage statsPage{[this] { return statsDocument(); }, [this] { return statsFeedKey(); }};
    portmap::PortMapper portMapper;
    // The port the running receiver listens on; 0 while stopped.
    quint16 receiverPort = 0;
    // Options without a widget, from the settings store.
    quint16 statsPort = 8181;
    bool statsEnabled = true;
    // The IP / Domain field holds what the router reported, not the user's text.
    bool publicHostFromRouter = false;
    QLineEdit *listenPortEdit = nullptr;
    QLineEdit *targetPortEdit = nullptr;
    QLineEdit *publicHostEdit = nullptr;
    QLineEdit *streamIdEdit = nullptr;
    QLineEdit *passwordEdit = nullptr;
    QLineEdit *moblinAddressEdit = nullptr;
    QLineEdit *obsAddressEdit = nullptr;
    QLabel *statusLabel = nullptr;
    QCheckBox *autoStartCheck = nullptr;
    QCheckBox *linkPortsCheck = nullptr;
    QCheckBox *autoSourceCheck = nullptr;
    QCheckBox *mapPortCheck = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QPushButton *passwordToggleButton = nullptr;
    QPushButton *queryIpButton = nullptr;
    QLabel *ipHintLabel = nullptr;
    QLabel *versionLabel = nullptr;
    QTextEdit *logBox = nullptr;
    QrCodeWindow *qrCodeWindow = nullptr;
    LinkView *linkView = nullptr;

    // The widgets of one camera's row, in the order of cameraList.
    struct CameraRow
    {
        QWidget *box = nullptr;
        QLineEdit *appAddress = nullptr;
        QLineEdit *obsAddress = nullptr;
        QLabel *conflict = nullptr;
    };
    CameraList cameraList;
    std::vector<CameraRow> cameraRows;
    // What camerasChanged() last told.
    QHash<QString, quint16> announcedRoutes;
    QLineEdit *cameraIdEdit = nullptr;
    QLineEdit *cameraPortEdit = nullptr;
    QLabel *camerasHintLabel = nullptr;
    QLabel *libsrtFaultLabel = nullptr;
    // The faulty libsrt's version while cameras make it matter, else empty.
    QString libsrtFault;
    // When every source was last reopened at once, and how long they take
    // to listen again (OBS's restart comes 0.2 s after the stop).
    QElapsedTimer sourcesReopened;
    static constexpr qint64 reopenTogetherSettleMs = 1000;
    QVBoxLayout *cameraRowsLayout = nullptr;
    // A flood of registrations must not rebuild the box for each of them.
    RateLimitedLog logBoxLines{tr("%1 weitere Zeilen nicht angezeigt (mehr als %2 pro Sekunde)")};
    // What the box shows, one entry a row.
    QStringList logRows;
    bool shuttingDown = false;

    // The passphrase lives in the credential store, never in `settings`.
    PassphraseStore passphrases;
    // Set while loadSettings fills the widgets: their change signals must not
    // save before every key has been read.
    bool loadingSettings = false;
};
