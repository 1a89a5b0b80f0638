#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>

// The loopback HTTPS service of https_test_service.py, in a child process
// that lives as long as this object (and ends by itself if the test dies).
class TestService
{
public:
    // The addresses name the service by `host`, which must resolve to
    // 127.0.0.1. Its certificates come from TAVIREL_TEST_CERTIFICATE_DIR when
    // that is set (made there earlier, for a system that must trust them
    // before the test starts), else from a new scratch folder.
    explicit TestService(const QString &host = QStringLiteral("127.0.0.1"));
    ~TestService();

    bool isReady() const { return !ready.isEmpty(); }
    QString baseUrl() const { return url(QStringLiteral("port")); }
    QString untrustedBaseUrl() const { return url(QStringLiteral("untrusted_port")); }
    QString silentBaseUrl() const { return url(QStringLiteral("silent_port")); }
    QString refusedBaseUrl() const { return url(QStringLiteral("refused_port")); }
    int port() const { return ready.value(QStringLiteral("port")).toInt(); }
    int proxyPort() const { return ready.value(QStringLiteral("proxy_port")).toInt(); }
    QString caFile() const { return ready.value(QStringLiteral("ca")).toString(); }

    // What the service has reported so far: its requests and tunnels.
    QList<QJsonObject> events();
    // The requests whose target begins with the prefix.
    QList<QJsonObject> requests(const QString &targetPrefix);

    // A path prefix that makes the service answer status and body after the
    // delay (-1: never).
    static QString reply(int status, const QByteArray &body, int delayMs = 0);
    // One that announces more than the body, sends the body and hangs up.
    static QString shortReply(int status, const QByteArray &body);
    // One that answers the body padded with blanks to `size` bytes.
    static QString sizedReply(int status, const QByteArray &body, int size);
    // One that redirects with the status to the address.
    static QString redirect(int status, const QString &address);

    // Points the online requests of a test build at a base address and makes
    // them trust the service's authority.
    void use(const QString &baseAddress) const;

private:
    QString url(const QString &portKey) const;

    QString host;
    QTemporaryDir dir;
    QProcess process;
    QJsonObject ready;
    QByteArray pending;
    QList<QJsonObject> seen;
};

// The value of a request header as the service received it, or a null string.
QString header(const QJsonObject &request, const QString &name);

// Runs the event loop until the condition holds or the time is up.
bool eventually(const std::function<bool()> &condition, int timeoutMs);

// Makes room in the global pool for requests side by side, and makes idle
// pool threads end soon, and so before the program does: one still alive at
// exit keeps OpenSSL's per-thread state, which LeakSanitizer reports as
// lost. Call at the start of a test program...
void prepareThreadPool();
// ...and this at its end, to let them.
void waitForPoolThreadsToEnd();

