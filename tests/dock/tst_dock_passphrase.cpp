// The passphrase in the credential store: with a real Secret Service
// (gnome-keyring in a private D-Bus session) and with no session bus at all.

#include "dock_test_support.h"
#include "media_source_stand_in.h"
#include "tavirel_dock.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QTest>

namespace {

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString passphrase = QStringLiteral("geheim &#+% 12345");

// Locks the Secret Service's default collection, as a screen lock or a user
// does: reads still answer, a write needs an unlock prompt, and with no
// display the prompt fails.
bool lockDefaultCollection()
{
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString path = QStringLiteral("/org/freedesktop/secrets");
    const QString interface = QStringLiteral("org.freedesktop.Secret.Service");
    QDBusMessage alias = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage aliasReply = QDBusConnection::sessionBus().call(alias);
    if (aliasReply.type() != QDBusMessage::ReplyMessage || aliasReply.arguments().isEmpty())
        return false;
    const auto collection = qvariant_cast<QDBusObjectPath>(aliasReply.arguments().constFirst());
    if (collection.path() == QStringLiteral("/"))
        return false;
    QDBusMessage lock = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Lock"));
    lock << QVariant::fromValue(QList<QDBusObjectPath>{collection});
    return QDBusConnection::sessionBus().call(lock).type() == QDBusMessage::ReplyMessage;
}

} // namespace

class TstDockPassphrase : public QObject
{
    Q_OBJECT

private slots:
    void init() { mediaSourceStandIn::reset(); }

    void withCredentialStore()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        ScratchHome home;
        home.seed(quietSettings());
        {
            TavirelDock dock;
            retype(DockView(dock).password, passphrase);
        }
        QVERIFY(!home.stored().contains(QStringLiteral("password")));
        QVERIFY(!fileBytes(home.settingsFile()).contains("geheim"));
        {
            TavirelDock dock;
            DockView view(dock);
            QCOMPARE(view.password->text(), passphrase);
            QVERIFY(view.obsAddress->text().endsWith(QStringLiteral("&passphrase=geheim%20%26%23%2B%25%2012345")));
            // Clearing removes the entry.
            retype(view.password, QString());
        }
        TavirelDock dock;
        QCOMPARE(DockView(dock).password->text(), QString());
    }

    void plainValueMovesIntoCredentialStore()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        ScratchHome home;
        // Linked ports: loading ends with a save, which moves the value.
        home.seed(quietSettings({{QStringLiteral("password"), QStringLiteral("legacy-passphrase")}}));
        {
            TavirelDock dock;
            QCOMPARE(DockView(dock).password->text(), QStringLiteral("legacy-passphrase"));
        }
        QVERIFY(!home.stored().contains(QStringLiteral("password")));
        QVERIFY(!fileBytes(home.settingsFile()).contains("legacy"));
        {
            TavirelDock dock;
            DockView view(dock);
            QCOMPARE(view.password->text(), QStringLiteral("legacy-passphrase"));
            retype(view.password, QString());
        }
    }

    void lockedCredentialStore()
    {
        // A store that answers reads but refuses the write: the older plain
        // value is the only copy and must survive the save.
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
        QVERIFY2(lockDefaultCollection(), "could not lock the default collection");
        ScratchHome home;
        home.seed(quietSettings({{QStringLiteral("password"), QStringLiteral("legacy-passphrase")}}));
        {
            // Linked ports: loading ends with a save.
            TavirelDock dock;
            DockView view(dock);
            QCOMPARE(view.password->text(), QStringLiteral("legacy-passphrase"));
            // A new passphrase the store refuses stays out of the file as well.
            retype(view.password, passphrase);
        }
        QCOMPARE(home.stored().value(QStringLiteral("password")).toString(), QStringLiteral("legacy-passphrase"));
        QVERIFY(!fileBytes(home.settingsFile()).contains("geheim"));
        TavirelDock dock;
        QCOMPARE(DockView(dock).password->text(), QStringLiteral("legacy-passphrase"));
    }

    void withoutCredentialStore()
    {
        QVERIFY2(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"), "must run without a session bus");
        ScratchHome home;
        home.seed(quietSettings());
        {
            QElapsedTimer clock;
            clock.start();
            TavirelDock dock;
            QVERIFY2(clock.elapsed() < 1500, "construction waited for a credential store");
            DockView view(dock);
            retype(view.password, passphrase);
            view.autoStart->click();
            QCOMPARE(view.password->text(), passphrase);
            QVERIFY(view.obsAddress->text().contains(QStringLiteral("&passphrase=geheim")));
            QVERIFY(!home.stored().contains(QStringLiteral("password")));
            QVERIFY(!fileBytes(home.settingsFile()).contains("geheim"));
        }
        // It lived only as long as the dock.
        TavirelDock dock;
        QCOMPARE(DockView(dock).password->text(), QString());
    }

    void withHangingBus()
    {
        // A bus that takes connections and never answers: the dock waits
        // for the credential store only as long as its time-out.
        ScratchHome home;
        home.seed(quietSettings());
        QLocalServer silentBus;
        QVERIFY(silentBus.listen(home.settingsFile() + QStringLiteral(".bus")));
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silentBus.fullServerName().toLocal8Bit());

        QElapsedTimer clock;
        clock.start();
        TavirelDock dock;
        QVERIFY2(clock.elapsed() < 6000, "construction hung on the credential store");
        DockView view(dock);
        retype(view.password, passphrase);
        QCOMPARE(view.password->text(), passphrase);
        QVERIFY(!fileBytes(home.settingsFile()).contains("geheim"));
    }
};

QTEST_MAIN(TstDockPassphrase)
#include "tst_dock_passphrase.moc"
