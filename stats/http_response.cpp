/*
 * Serializes one answer into a single byte array: the status line, the headers, an empty line,
 * then the body unless only the head is wanted. `content` is read for status 200 alone; any other
 * status gets its own status line as a text body.
 */
#include "http_response.h"

namespace stats {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return QByteArrayLiteral("OK");
    case 400: return QByteArrayLiteral("Bad Request");
    case 404: return QByteArrayLiteral("Not Found");
    case 405: return QByteArrayLiteral("Method Not Allowed");
    case 408: return QByteArrayLiteral("Request Timeout");
    case 414: return QByteArrayLiteral("URI Too Long");
    case 421: return QByteArrayLiteral("Misdirected Request");
    case 431: return QByteArrayLiteral("Request Header Fields Too Large");
    case 505: return QByteArrayLiteral("HTTP Version Not Supported");
    // A status not listed still gives a well-formed line: 500 becomes "500 Error".
    default: return QByteArrayLiteral("Error");
    }
}

} // namespace

QByteArray httpResponse(int status, const PageContent &content, bool headOnly)
{
    const QByteArray statusLine = QByteArray::number(status) + ' ' + reasonPhrase(status);
    const bool ok = status == 200;
    // Built for HEAD too, because Content-Length below counts it: a 404 gives "404 Not Found\n",
    // 14 bytes.
    const QByteArray body = ok ? content.body : statusLine + '\n';

    QByteArray response = "HTTP/1.1 " + statusLine + "\r\n";
    response += "Content-Type: " + (ok ? content.type : QByteArrayLiteral("text/plain; charset=utf-8")) + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (ok && !content.policy.isEmpty())
        response += "Content-Security-Policy: " + content.policy + "\r\n";
    // Figures of this second: no cache may keep them.
    response += "Cache-Control: no-store\r\n";
    if (status == 405)
        response += "Allow: GET, HEAD\r\n";
    // The second CRLF is the empty line that ends the headers, so no header may be added after it.
    response += "Connection: close\r\n\r\n";
    if (!headOnly)
        response += body;
    return response;
}

} // namespace stats
