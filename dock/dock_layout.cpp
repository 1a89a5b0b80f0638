// The dock's construction: widget tree, connections, start-up timers, and
// the orderly tear-down that the module's unload step asks for.

#include "qr_code_window.h"
#include "row_layout.h"
#include "tavirel_constants.h"
#include "tavirel_dock.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

// Needs a strict order: buildUi creates the widgets that loadSettings fills, and loadSettings
// reads the camera list before its routes go to the engine further down. The engine is connected
// only after that, so its first report meets a dock that already shows the stored options.
TavirelDock::TavirelDock()
    : QWidget(nullptr),
      settings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin")),
      engine(this),
      passphrases(QStringLiteral("Tavirel SRTLA OBS Plugin"), QStringLiteral("password"))
{
    buildUi();
    // Connected before anything can be saved, so that no confirmation from the credential store is
    // missed; only that confirmation lets the plain value go.
    connect(&passphrases, &PassphraseStore::saved, this, &TavirelDock::dropPlainPassphrase);
    loadSettings();
    // Needed although textChanged already leads here: setText() with an unchanged text raises no
    // signal. With nothing stored, the ports stay "5000" and "5002" and the stream ID "live", as
    // buildUi set them, and the addresses would stay empty.
    updateUrls();

    connect(&engine, &SrtlaEngine::runningChanged, this, &TavirelDock::onRunningChanged);
    connect(&engine, &SrtlaEngine::statusChanged, this, &TavirelDock::onStatusChanged);
    // Log lines take two steps: appendLog announces each one through logLineAdded and hands it to
    // logBoxLines, and only what that passes on reaches showInLogBox. The log box may therefore
    // show fewer lines than logLineAdded carries.
    connect(&engine, &SrtlaEngine::logMessage, this, &TavirelDock::appendLog);
    connect(&logBoxLines, &RateLimitedLog::passed, this, &TavirelDock::showInLogBox);
    connect(&engine, &SrtlaEngine::statisticsChanged, this, &TavirelDock::updateStatistics);
    connect(&engine, &SrtlaEngine::callerUnanswered, this,
            [this] { reopenForNewCaller(QString::fromUtf8(tavirel::sourceName), engine.srtListenerPort()); });
    // Each camera's callers reach its own source, which alone is reopened.
    engine.setCameraPorts(cameraRoutes());
    // Covers later changes only. The cameras loaded by loadSettings were announced, if at all,
    // before this connection existed, which is why the routes are also set once directly above.
    connect(this, &TavirelDock::camerasChanged, this, [this] { engine.setCameraPorts(cameraRoutes()); });
    // The engine reports only a port, so the camera is looked up by it in routes built afresh at
    // that moment. A port that no longer belongs to a camera reopens nothing; the loop runs to the
    // end, so it does not rely on a port being found once.
    connect(&engine, &SrtlaEngine::cameraCallerUnanswered, this, [this](quint16 port) {
        const QHash<QString, quint16> routes = cameraRoutes();
        for (auto route = routes.cbegin(); route != routes.cend(); ++route) {
            if (route.value() == port)
                reopenForNewCaller(cameraSourceName(route.key()), port);
        }
    });
    connect(&statsPage, &stats::StatsPage::logMessage, this, &TavirelDock::appendLog);
    connect(&portMapper, &portmap::PortMapper::logMessage, this, &TavirelDock::showRouterLine);
    connect(&portMapper, &portmap::PortMapper::publicIpv4Found, this, &TavirelDock::adoptRouterAddress);
    connect(&engine, &SrtlaEngine::statisticsChanged, this, &TavirelDock::statisticsReported);
    connect(&engine, &SrtlaEngine::statisticsChanged, this, &TavirelDock::showLinks);

    // Read once: changing the options later neither cancels nor adds a timer.
    if (autoSourceCheck->isChecked())
        QTimer::singleShot(400, this, &TavirelDock::createOrRepairSource);
    // Later than the 400 ms of the source repair, so with both options on the repair gets its turn
    // first. If shutdown() runs before the timer fires, startReceiver returns at once.
    if (autoStartCheck->isChecked())
        QTimer::singleShot(800, this, &TavirelDock::startReceiver);
}

// The engine is shut down here in the body because its signals may still be connected: the labels
// and buttons their slots touch are children, which QWidget's destructor deletes only afterwards.
TavirelDock::~TavirelDock()
{
    // Does nothing when shutdown() already ran.
    engine.shutdown();
    // A write's confirmation may still drop the plain passphrase: let it
    // arrive while the dock is whole.
    passphrases.finishWrites();
}

// Ends everything that runs while the dock itself stays alive. The connection from the passphrase
// store is left in place, so a late confirmation can still remove the plain passphrase.
void TavirelDock::shutdown()
{
    // Set first: a pending start timer or a click on Start would otherwise bring the receiver up
    // again during the tear-down.
    shuttingDown = true;
    // From here on the engine's reports no longer reach the dock, the lambdas connected with it as
    // context included. onRunningChanged will not run for this stop, so the statistics page and
    // the port mapper are ended by hand below.
    disconnect(&engine, nullptr, this, nullptr);
    statsPage.close();
    engine.shutdown();
    // Takes the router's port back within a bounded wait, reporting nothing.
    portMapper.shutdown();
}

// Creates all widgets with their initial values first and connects them only at the end, so
// setting those values triggers no slot. What a slot would have done for an initial value is
// therefore done by hand in the last lines. Widgets used by other methods are kept in members; the
// rest are locals, owned by their Qt parents.
void TavirelDock::buildUi()
{
    auto *dockLayout = new QVBoxLayout(this);
    dockLayout->setContentsMargins(0, 0, 0, 0);
    auto *scrollArea = new QScrollArea(this);
    scrollArea->setWidgetResizable(true);
    scrollArea->setFrameShape(QFrame::NoFrame);
    // Without a horizontal bar, whatever is wider than the dock cannot be reached, so long labels
    // in here need word wrap.
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Has no parent yet; the scroll area takes ownership in setWidget() below.
    auto *content = new QWidget;
    auto *contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(6, 6, 6, 6);
    contentLayout->setSpacing(6);
    // Ties the content's minimum and maximum size to the layout, so it grows and shrinks when a
    // box is folded or a camera or link row comes or goes.
    contentLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);

    auto *title = new QLabel(tr("<b>Tavirel SRTLA Receiver</b>"), content);
    title->setTextFormat(Qt::RichText);
    contentLayout->addWidget(title);

    // Receiver state
    auto *statusGroup = new QGroupBox(tr("Receiver-Status"), content);
    auto *statusLayout = new QHBoxLayout(statusGroup);
    statusLayout->setContentsMargins(8, 7, 8, 8);
    statusLayout->setSpacing(8);
    statusLayout->addWidget(new QLabel(tr("Status:"), statusGroup));
    // The same word onRunningChanged(false) sets, so the dock reads alike before the first start
    // and after a stop.
    statusLabel = new QLabel(tr("Inaktiv"), statusGroup);
    statusLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    statusLayout->addWidget(statusLabel);
    statusLayout->addStretch(1);
    contentLayout->addWidget(statusGroup);

    // Settings
    auto *settingsGroup = new QGroupBox(tr("Einstellungen"), content);
    auto *form = new QFormLayout(settingsGroup);
    form->setContentsMargins(8, 7, 8, 8);
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(5);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    auto *portsRow = new QWidget(settingsGroup);
    auto *portsLayout = rowLayout(portsRow, 5);
    portsLayout->addWidget(new QLabel(tr("SRTLA"), portsRow));
    // The two port defaults are repeated in loadSettings and as startReceiver's fallbacks; change
    // them together, and keep them 2 apart to agree with the box below, which starts checked.
    listenPortEdit = new QLineEdit(QStringLiteral("5000"), portsRow);
    portsLayout->addWidget(listenPortEdit);
    portsLayout->addWidget(new QLabel(tr("OBS"), portsRow));
    targetPortEdit = new QLineEdit(QStringLiteral("5002"), portsRow);
    portsLayout->addWidget(targetPortEdit);
    form->addRow(tr("Ports:"), portsRow);

    linkPortsCheck = new QCheckBox(tr("OBS-Port = SRTLA + 2"), settingsGroup);
    linkPortsCheck->setChecked(true);
    form->addRow(QString(), linkPortsCheck);

    auto *hostRow = new QWidget(settingsGroup);
    auto *hostLayout = rowLayout(hostRow, 5);
    publicHostEdit = new QLineEdit(hostRow);
    hostLayout->addWidget(publicHostEdit, 1);
    queryIpButton = new QPushButton(tr("IP ermitteln"), hostRow);
    queryIpButton->setToolTip(tr("Öffentliche IP-Adresse dieses Internetanschlusses ermitteln"));
    queryIpButton->setMaximumWidth(108);
    hostLayout->addWidget(queryIpButton);
    form->addRow(tr("IP / Domain:"), hostRow);

    ipHintLabel = new QLabel(
        tr("Öffentliche IP kann automatisch ermittelt oder manuell eingetragen werden."), settingsGroup);
    ipHintLabel->setWordWrap(true);
    form->addRow(QString(), ipHintLabel);

    streamIdEdit = new QLineEdit(QStringLiteral("live"), settingsGroup);
    form->addRow(tr("Stream-ID:"), streamIdEdit);

    auto *passwordRow = new QWidget(settingsGroup);
    auto *passwordLayout = rowLayout(passwordRow, 5);
    passwordEdit = new QLineEdit(passwordRow);
    passwordEdit->setEchoMode(QLineEdit::Password);
    passwordEdit->setPlaceholderText(tr("Kein Passwort"));
    passwordLayout->addWidget(passwordEdit);
    passwordToggleButton = new QPushButton(tr("Zeigen"), passwordRow);
    passwordToggleButton->setMaximumWidth(74);
    passwordLayout->addWidget(passwordToggleButton);
    auto *copyPasswordButton = new QPushButton(tr("Kopieren"), passwordRow);
    copyPasswordButton->setMaximumWidth(78);
    passwordLayout->addWidget(copyPasswordButton);
    form->addRow(tr("Passwort:"), passwordRow);

    auto *optionsRow = new QWidget(settingsGroup);
    auto *optionsLayout = new QVBoxLayout(optionsRow);
    optionsLayout->setContentsMargins(0, 0, 0, 0);
    optionsLayout->setSpacing(2);
    // The three options start unchecked and get their state from loadSettings, which takes each as
    // on when nothing is stored. For a new user that raises toggled, and with it onMapPortToggled,
    // while the constructor is still running.
    autoStartCheck = new QCheckBox(tr("Receiver mit OBS starten"), optionsRow);
    optionsLayout->addWidget(autoStartCheck);
    autoSourceCheck = new QCheckBox(tr("Quelle bei OBS-Start reparieren"), optionsRow);
    optionsLayout->addWidget(autoSourceCheck);
    mapPortCheck = new QCheckBox(tr("Router-Port automatisch öffnen (UPnP/NAT-PMP/PCP)"), optionsRow);
    optionsLayout->addWidget(mapPortCheck);
    form->addRow(QString(), optionsRow);
    contentLayout->addWidget(settingsGroup);

    // Connection addresses, collapsed
    auto *addressGroup = new QGroupBox(tr("Verbindungsadressen"), content);
    // The group's check box serves as the fold. Qt itself only disables the children of an
    // unchecked group; hiding them is done by the toggled handler below.
    addressGroup->setCheckable(true);
    addressGroup->setChecked(false);
    auto *addressForm = new QFormLayout(addressGroup);
    addressForm->setContentsMargins(8, 7, 8, 8);
    addressForm->setHorizontalSpacing(7);
    addressForm->setVerticalSpacing(5);
    auto *appRow = new QWidget(addressGroup);
    auto *appLayout = rowLayout(appRow, 5);
    moblinAddressEdit = new QLineEdit(appRow);
    // Blocks typing only: setText() still raises textChanged, which the QR code window depends on.
    moblinAddressEdit->setReadOnly(true);
    appLayout->addWidget(moblinAddressEdit);
    auto *copyAddressButton = new QPushButton(tr("Kopieren"), appRow);
    copyAddressButton->setMaximumWidth(78);
    appLayout->addWidget(copyAddressButton);
    auto *qrCodeButton = new QPushButton(tr("QR-Code"), appRow);
    qrCodeButton->setToolTip(tr("Die Adresse als QR-Code zeigen, zum Scannen mit dem Telefon"));
    qrCodeButton->setMaximumWidth(78);
    appLayout->addWidget(qrCodeButton);
    addressForm->addRow(tr("IRL-App:"), appRow);
    obsAddressEdit = new QLineEdit(addressGroup);
    obsAddressEdit->setReadOnly(true);
    addressForm->addRow(tr("OBS:"), obsAddressEdit);
    contentLayout->addWidget(addressGroup);

    // Receiver control
    auto *buttonLayout = new QHBoxLayout;
    buttonLayout->setSpacing(5);
    startButton = new QPushButton(tr("Start"), content);
    buttonLayout->addWidget(startButton);
    stopButton = new QPushButton(tr("Stopp"), content);
    // Start and Stop are enabled in opposition; onRunningChanged swaps them on the engine's
    // report, not on the click, so a failed start leaves Start usable.
    stopButton->setEnabled(false);
    buttonLayout->addWidget(stopButton);
    auto *repairButton = new QPushButton(tr("Quelle reparieren"), content);
    buttonLayout->addWidget(repairButton);
    contentLayout->addLayout(buttonLayout);

    auto *versionGroup = new QGroupBox(tr("Plugin-Version"), content);
    auto *versionLayout = new QVBoxLayout(versionGroup);
    versionLayout->setContentsMargins(8, 7, 8, 8);
    versionLabel = new QLabel(tr("Installierte Version: %1").arg(QString::fromUtf8(tavirel::pluginVersion)),
                              versionGroup);
    versionLabel->setWordWrap(true);
    versionLayout->addWidget(versionLabel);
    contentLayout->addWidget(versionGroup);

    // Log, collapsed
    auto *logGroup = new QGroupBox(tr("Protokoll"), content);
    logGroup->setCheckable(true);
    logGroup->setChecked(false);
    auto *logLayout = new QVBoxLayout(logGroup);
    logLayout->setContentsMargins(8, 7, 8, 8);
    logBox = new QTextEdit(logGroup);
    logBox->setReadOnly(true);
    logBox->setMaximumHeight(62);
    logLayout->addWidget(logBox);
    contentLayout->addWidget(logGroup);
    // Further cameras, collapsed, below everything a one-phone user knows.
    contentLayout->addWidget(buildCamerasUi(content));
    // Creates linkView, which showLinks uses without a null check, so this has to run before the
    // engine's statistics are connected.
    contentLayout->addWidget(buildLinksUi(content));
    // Takes up spare height, so the boxes stay together at the top of a tall dock.
    contentLayout->addStretch(1);

    connect(startButton, &QPushButton::clicked, this, &TavirelDock::startReceiver);
    connect(stopButton, &QPushButton::clicked, this, &TavirelDock::stopReceiver);
    connect(repairButton, &QPushButton::clicked, this, &TavirelDock::createOrRepairSource);
    connect(copyAddressButton, &QPushButton::clicked, this, &TavirelDock::copyMoblinAddress);
    connect(qrCodeButton, &QPushButton::clicked, this, &TavirelDock::showQrCodeWindow);
    // An open window follows the address as it is typed.
    connect(moblinAddressEdit, &QLineEdit::textChanged, this, [this](const QString &address) {
        // The window pointer may be null, and a hidden window is left alone.
        if (qrCodeWindow && qrCodeWindow->isVisible())
            qrCodeWindow->setAddress(address);
    });
    connect(passwordToggleButton, &QPushButton::clicked, this, &TavirelDock::togglePasswordVisibility);
    connect(copyPasswordButton, &QPushButton::clicked, this, &TavirelDock::copyPassword);
    connect(queryIpButton, &QPushButton::clicked, this, &TavirelDock::queryPublicIp);
    // Looks the children up on each toggle, which also finds the labels the form layout made for
    // its rows. Direct children are enough: whatever sits inside a row is hidden and shown with
    // it.
    connect(addressGroup, &QGroupBox::toggled, this, [addressGroup](bool on) {
        const auto rows = addressGroup->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        for (QWidget *row : rows)
            row->setVisible(on);
    });
    connect(logGroup, &QGroupBox::toggled, logBox, &QWidget::setVisible);
    // Before the address updates below, so the target port is adjusted first.
    connect(listenPortEdit, &QLineEdit::textChanged, this, &TavirelDock::syncTargetPortFromListenPort);
    connect(linkPortsCheck, &QCheckBox::toggled, this, &TavirelDock::onLinkPortsToggled);
    // textChanged comes with each keystroke and keeps the addresses current; editingFinished comes
    // on Enter or loss of focus, so settings and passphrase are not written for half-typed values.
    // Text set by code raises only the former and is not saved by this.
    for (QLineEdit *field : {listenPortEdit, targetPortEdit, publicHostEdit, streamIdEdit, passwordEdit}) {
        connect(field, &QLineEdit::textChanged, this, &TavirelDock::updateUrls);
        connect(field, &QLineEdit::editingFinished, this, &TavirelDock::saveSettings);
    }
    // Connected after saveSettings and so runs after it: the passphrase has been handed to the
    // store by the time its length is checked.
    connect(passwordEdit, &QLineEdit::editingFinished, this, &TavirelDock::checkPassphraseLength);
    // What the user types is theirs: the router no longer writes the field.
    connect(publicHostEdit, &QLineEdit::textEdited, this, [this] { publicHostFromRouter = false; });
    connect(autoStartCheck, &QCheckBox::toggled, this, &TavirelDock::saveSettings);
    connect(autoSourceCheck, &QCheckBox::toggled, this, &TavirelDock::saveSettings);
    connect(mapPortCheck, &QCheckBox::toggled, this, &TavirelDock::saveSettings);
    connect(mapPortCheck, &QCheckBox::toggled, this, &TavirelDock::onMapPortToggled);

    // Done by hand because the box was checked before onLinkPortsToggled was connected.
    // loadSettings repeats it for the stored state.
    targetPortEdit->setReadOnly(linkPortsCheck->isChecked());
    // The group was unchecked before its handler was connected, so its rows, like the log box
    // below, have to be hidden once here.
    const auto addressRows = addressGroup->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *row : addressRows)
        row->hide();
    logBox->hide();

    // Only now that the content has its layout: Qt does not show a widget whose layout is added
    // after setWidget().
    scrollArea->setWidget(content);
    dockLayout->addWidget(scrollArea);

    setMinimumSize(340, 360);
    resize(410, 590);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}
