#include "page_content.h"

#include <QFile>

namespace stats {

namespace {

// Where the page names the publisher it shows by default.
constexpr QByteArrayView feedKeyMark = "@FEED_KEY@";

QByteArray overlayTemplate()
{
    // Read once: the resource is part of the binary and never changes.
    static const QByteArray page = [] {
        QFile file(QStringLiteral(":/stats/overlay.html"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    return page;
}

} // namespace

PageContent statisticsContent(const QByteArray &document)
{
    return {QByteArrayLiteral("application/json"), document, {}};
}

PageContent overlayContent(const QString &feedKey)
{
    QByteArray page = overlayTemplate();
    // The key is the user's text and lands in an attribute: escaped there.
    page.replace(feedKeyMark, feedKey.toHtmlEscaped().toUtf8());
    return {QByteArrayLiteral("text/html; charset=utf-8"), page,
            QByteArrayLiteral("default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                              "connect-src 'self'; base-uri 'none'; form-action 'none'")};
}

} // namespace stats
