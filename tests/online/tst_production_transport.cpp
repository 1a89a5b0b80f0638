// The transport the plug-in itself links: it trusts only the system's
// certificate authorities and its own server address, whatever a test build
// would read from the environment.

#include "https_client.h"
#include "test_service.h"

#include <QTest>

#include <memory>

class TstProductionTransport : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestService> service;

private slots:
    void initTestCase()
    {
        service = std::make_unique<TestService>();
        QVERIFY2(service->isReady(), "the loopback HTTPS service did not start");
        // What a test build would follow.
        service->use(service->baseUrl());
    }

    void serverAddressIsTheBuildSetting()
    {
        QCOMPARE(QString::fromUtf8(tavirel::https::serverBaseUrl()), QStringLiteral(TAVIREL_EXPECTED_SERVER_BASE_URL));
    }

    void testAuthorityIsNotTrusted()
    {
        tavirel::https::Request request;
        request.host = "127.0.0.1";
        request.port = quint16(service->port());
        request.objectName = "/echo/production";
        request.body = R"({"action":"ip"})";
        const tavirel::https::Result result = tavirel::https::post(request);
        QCOMPARE(int(result.failure), int(tavirel::https::Failure::exchange));
        QCOMPARE(result.errorCode, 60ul); // CURLE_PEER_FAILED_VERIFICATION
        QCOMPARE(result.status, 0);
        QVERIFY(service->requests(QStringLiteral("/echo/production")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstProductionTransport)
#include "tst_production_transport.moc"
