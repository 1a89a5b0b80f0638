/*
 * Lets a test operate the dock through its widgets and prepare or read its settings. The views
 * search the widget tree when they are constructed, by form label, title, accessible name or
 * button text, and leave a pointer null where nothing matches; complete() tells whether all were
 * found. Camera rows are searched anew at each call, since they come and go with the cameras. The
 * searched strings must equal the dock's wording exactly, so a changed caption there needs the
 * same change here. Settings have to be seeded before the dock is built.
 */
#include "dock_test_support.h"

#include "tavirel_dock.h"

#include <QApplication>
#include <QFormLayout>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>

namespace {

// Goes through every form below `root`, nested ones included, and returns the field of the first
// row whose label text is equal, colon included. Rows without a QLabel as their label are skipped.
// A field that is a layout and not a widget gives null, just like a label that is not found.
QWidget *formField(QWidget *root, const QString &label)
{
    const auto forms = root->findChildren<QFormLayout *>();
    for (QFormLayout *form : forms) {
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem *labelItem = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem *fieldItem = form->itemAt(row, QFormLayout::FieldRole);
            auto *rowLabel = labelItem ? qobject_cast<QLabel *>(labelItem->widget()) : nullptr;
            if (rowLabel && rowLabel->text() == label && fieldItem)
                return fieldItem->widget();
        }
    }
    return nullptr;
}

// Takes either the edit itself or a container whose direct children are edits. In a container
// `index` counts them in child order, as with the two ports; a lone edit answers to index 0 only.
// Null in gives null out, so the result of formField() can be passed on unchecked.
QLineEdit *lineEdit(QWidget *field, int index = 0)
{
    if (!field)
        return nullptr;
    if (auto *edit = qobject_cast<QLineEdit *>(field))
        return index == 0 ? edit : nullptr;
    const auto edits = field->findChildren<QLineEdit *>(Qt::FindDirectChildrenOnly);
    return index < edits.size() ? edits.at(index) : nullptr;
}

// Finds the first descendant of type T with exactly this text. Where a text occurs more than once,
// the caller has to narrow `root`.
template <typename T> T *byText(QWidget *root, const QString &text)
{
    const auto widgets = root->findChildren<T *>();
    for (T *widget : widgets) {
        if (widget->text() == text)
            return widget;
    }
    return nullptr;
}

// Searches at any depth, so a box may move within the dock as long as it keeps its title.
QGroupBox *groupBox(QWidget *root, const QString &title)
{
    const auto boxes = root->findChildren<QGroupBox *>();
    for (QGroupBox *box : boxes) {
        if (box->title() == title)
            return box;
    }
    return nullptr;
}

} // namespace

ScratchHome::ScratchHome()
{
    // A dock of a test never asks the machine's real network for its router;
    // the lab (tests/portmap) does, inside namespaces of its own.
    seed({{QStringLiteral("mapPort"), false}});
}

ScratchHome::~ScratchHome() = default;

// QSettings itself names the path, under the same two names seed() and stored() use; the three
// must stay alike to mean one store.
QString ScratchHome::settingsFile() const
{
    return QSettings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin")).fileName();
}

// Adds to the store or overwrites in it; keys not in `values` stay, so "mapPort" remains false
// until a test names it. The QSettings destructor syncs the changes on return.
void ScratchHome::seed(const QVariantMap &values) const
{
    QSettings settings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin"));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
}

QVariantMap ScratchHome::stored() const
{
    QSettings settings(QStringLiteral("Tavirel"), QStringLiteral("SRTLA OBS Plugin"));
    QVariantMap values;
    // Keys inside groups are listed with their full path, as in "group/key".
    const auto keys = settings.allKeys();
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    return values;
}

DockView::DockView(TavirelDock &dock)
{
    QWidget *ports = formField(&dock, QStringLiteral("Ports:"));
    listenPort = lineEdit(ports, 0);
    targetPort = lineEdit(ports, 1);
    publicHost = lineEdit(formField(&dock, QStringLiteral("IP / Domain:")));
    streamId = lineEdit(formField(&dock, QStringLiteral("Stream-ID:")));
    QWidget *passwordRow = formField(&dock, QStringLiteral("Passwort:"));
    password = lineEdit(passwordRow);
    QWidget *appRow = formField(&dock, QStringLiteral("IRL-App:"));
    appAddress = lineEdit(appRow);
    obsAddress = lineEdit(formField(&dock, QStringLiteral("OBS:")));
    if (QGroupBox *statusBox = groupBox(&dock, QStringLiteral("Receiver-Status"))) {
        const auto labels = statusBox->findChildren<QLabel *>();
        // The value label is known only by its place after the caption. With a third label in the
        // box `status` stays null and complete() fails, so a wrong label is not picked up
        // silently.
        if (labels.size() == 2 && labels.at(0)->text() == QStringLiteral("Status:"))
            status = labels.at(1);
    }
    if (QGroupBox *versionBox = groupBox(&dock, QStringLiteral("Plugin-Version")))
        version = versionBox->findChild<QLabel *>();
    linkPorts = byText<QCheckBox>(&dock, QStringLiteral("OBS-Port = SRTLA + 2"));
    autoStart = byText<QCheckBox>(&dock, QStringLiteral("Receiver mit OBS starten"));
    autoSource = byText<QCheckBox>(&dock, QStringLiteral("Quelle bei OBS-Start reparieren"));
    mapPort = byText<QCheckBox>(&dock, QStringLiteral("Router-Port automatisch öffnen (UPnP/NAT-PMP/PCP)"));
    start = byText<QPushButton>(&dock, QStringLiteral("Start"));
    stop = byText<QPushButton>(&dock, QStringLiteral("Stopp"));
    repair = byText<QPushButton>(&dock, QStringLiteral("Quelle reparieren"));
    // "Kopieren" stands on a button in this row and in the app address row, so each is searched
    // for inside its own row.
    if (passwordRow) {
        togglePassword = byText<QPushButton>(passwordRow, QStringLiteral("Zeigen"));
        copyPassword = byText<QPushButton>(passwordRow, QStringLiteral("Kopieren"));
    }
    if (appRow) {
        copyAddress = byText<QPushButton>(appRow, QStringLiteral("Kopieren"));
        qrCode = byText<QPushButton>(appRow, QStringLiteral("QR-Code"));
    }
    addresses = groupBox(&dock, QStringLiteral("Verbindungsadressen"));
    log = groupBox(&dock, QStringLiteral("Protokoll"));
    logBox = dock.findChild<QTextEdit *>();
}

bool DockView::complete() const
{
    // A pointer added to DockView must be listed here too, or a widget that was not found goes
    // unnoticed.
    const QObject *all[] = {listenPort, targetPort, publicHost, streamId, password, appAddress, obsAddress,
                            status, version, linkPorts, autoStart, autoSource, mapPort, start, stop, repair,
                            togglePassword, copyPassword, copyAddress, qrCode, addresses, log, logBox};
    for (const QObject *widget : all) {
        if (!widget)
            return false;
    }
    return true;
}

CameraView::CameraView(TavirelDock &dock) : dock(dock)
{
    group = groupBox(&dock, QStringLiteral("Weitere Kameras"));
    if (!group)
        return;
    // Camera rows inside the group have edits of their own; the two for a new camera are told
    // apart by accessible name.
    const auto edits = group->findChildren<QLineEdit *>();
    for (QLineEdit *edit : edits) {
        if (edit->accessibleName() == QStringLiteral("Stream-ID der neuen Kamera"))
            streamId = edit;
        else if (edit->accessibleName() == QStringLiteral("OBS-Port der neuen Kamera"))
            port = edit;
    }
    add = byText<QPushButton>(group, QStringLiteral("Kamera hinzufügen"));
    // The one label of the group's own, beside the rows.
    if (streamId && streamId->parentWidget() && streamId->parentWidget()->parentWidget())
        hint = streamId->parentWidget()->parentWidget()->findChild<QLabel *>(Qt::FindDirectChildrenOnly);
    // Only a direct child counts: labels deeper in the group, such as the captions in the rows,
    // are passed over.
    libsrtFault = group->findChild<QLabel *>(Qt::FindDirectChildrenOnly);
}

// Gives a snapshot: the id "cam2" looks for the box titled "Tavirel SRTLA cam2" as the widgets
// stand now. Call it again after adding or removing a camera, because the pointers do not follow
// such changes.
CameraView::Row CameraView::row(const QString &streamId) const
{
    Row row;
    row.box = group ? groupBox(group, QStringLiteral("Tavirel SRTLA ") + streamId) : nullptr;
    if (!row.box)
        return row;
    QWidget *appRow = formField(row.box, QStringLiteral("App-Adresse:"));
    row.appAddress = lineEdit(appRow);
    if (appRow)
        row.copy = byText<QPushButton>(appRow, QStringLiteral("Kopieren"));
    row.obsAddress = lineEdit(formField(row.box, QStringLiteral("OBS-Adresse:")));
    row.remove = byText<QPushButton>(row.box, QStringLiteral("Entfernen"));
    // The search starts at the button's parent and not at the box, whose form captions are labels
    // as well.
    if (row.remove)
        row.conflict = row.remove->parentWidget()->findChild<QLabel *>();
    return row;
}

QStringList CameraView::rowTitles() const
{
    QStringList titles;
    if (!group)
        return titles;
    const auto boxes = group->findChildren<QGroupBox *>();
    for (const QGroupBox *box : boxes)
        titles.append(box->title());
    return titles;
}

// Covers what is there without any camera; a row has to be checked through its own pointers.
bool CameraView::complete() const
{
    return group && streamId && port && add && hint && libsrtFault;
}

QVariantMap quietSettings(const QVariantMap &more)
{
    QVariantMap values{{QStringLiteral("autoStart"), false},
                       {QStringLiteral("autoSource"), false},
                       {QStringLiteral("statsEnabled"), false}};
    // insert() replaces an existing key, so `more` wins: {"statsEnabled", true} turns the page on
    // and leaves both start-up options off.
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        values.insert(it.key(), it.value());
    return values;
}

// Sends key events where setText() would not do: only typing makes the edit emit textEdited, and
// Return brings editingFinished.
void retype(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    // keyClicks() with an empty text presses nothing and the old text would stay; Backspace
    // deletes the selection.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

// Call it before the action that opens the box, and once for each box, as the timer fires a single
// time. Both strings must live until then. They stay unchanged if no message box is the active
// modal widget at that moment.
void closeNextMessageBox(QString *title, QString *text)
{
    // The box runs its own event loop inside the slot under test; the timer
    // fires there.
    QTimer::singleShot(0, [title, text] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        *title = box->windowTitle();
        *text = box->text();
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
    });
}
