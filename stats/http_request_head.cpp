#include "http_request_head.h"

#include <cctype>

namespace stats {

namespace {

PageRequest answer(int status, bool headOnly = false, PageResource resource = PageResource::None)
{
    return {PageRequest::State::Answer, status, headOnly, resource};
}

PageResource resourceAt(QByteArrayView path)
{
    if (path == "/stats")
        return PageResource::Statistics;
    if (path == "/overlay")
        return PageResource::Overlay;
    return PageResource::None;
}

// RFC 9110 tchar: the characters of a method or a field name.
bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Visible ASCII and, for field values, blanks and tabs inside; bytes of 0x80
// and above pass (obs-text). Control characters and DEL never do: a CR alone
// or a NUL is how requests are smuggled past other readers.
bool isFieldText(QByteArrayView text, bool blanksAllowed)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u == 0x7f || (u < 0x20 && !(blanksAllowed && u == '\t')) || (u == ' ' && !blanksAllowed))
            return false;
    }
    return true;
}

QByteArrayView trimmedBlanks(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// The end of the line that starts at `from` (the index of its CR), -1 when it
// has not come yet, -2 when it ends in a bare LF or holds a CR alone.
qsizetype lineEnd(QByteArrayView bytes, qsizetype from)
{
    const qsizetype lf = bytes.indexOf('\n', from);
    const qsizetype cr = bytes.indexOf('\r', from);
    if (lf < 0)
        return (cr >= 0 && cr + 1 < bytes.size()) ? -2 : -1;
    if (lf == from || bytes.at(lf - 1) != '\r' || cr != lf - 1)
        return -2;
    return lf - 1;
}

bool hostNamesThisPage(QByteArrayView host, quint16 pagePort)
{
    QByteArrayView name = host;
    const qsizetype colon = host.lastIndexOf(':');
    if (colon >= 0) {
        name = host.first(colon);
        const QByteArrayView port = host.sliced(colon + 1);
        if (port.isEmpty() || port.size() > 5)
            return false;
        for (const char c : port) {
            if (c < '0' || c > '9')
                return false;
        }
        if (port.toUInt() != pagePort)
            return false;
    }
    return name.compare("127.0.0.1", Qt::CaseInsensitive) == 0
        || name.compare("localhost", Qt::CaseInsensitive) == 0;
}

} // namespace

PageRequest judgeRequest(QByteArrayView received, quint16 pagePort)
{
    // The request line: METHOD SP target SP HTTP/1.x CRLF.
    const qsizetype requestLineEnd = lineEnd(received, 0);
    if (requestLineEnd == -2)
        return answer(400);
    if (requestLineEnd == -1)
        return received.size() > maxRequestLineBytes ? answer(414) : PageRequest{};
    if (requestLineEnd + 2 > maxRequestLineBytes)
        return answer(414);

    const QByteArrayView requestLine = received.first(requestLineEnd);
    const qsizetype firstBlank = requestLine.indexOf(' ');
    const qsizetype secondBlank = firstBlank < 0 ? -1 : requestLine.indexOf(' ', firstBlank + 1);
    if (secondBlank < 0 || requestLine.indexOf(' ', secondBlank + 1) >= 0)
        return answer(400);
    const QByteArrayView method = requestLine.first(firstBlank);
    const QByteArrayView target = requestLine.sliced(firstBlank + 1, secondBlank - firstBlank - 1);
    const QByteArrayView version = requestLine.sliced(secondBlank + 1);
    if (!isToken(method) || target.isEmpty() || !isFieldText(target, false))
        return answer(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        const bool wellFormed = version.size() == 8 && version.startsWith("HTTP/") && version.at(6) == '.'
            && std::isdigit(static_cast<unsigned char>(version.at(5)))
            && std::isdigit(static_cast<unsigned char>(version.at(7)));
        return answer(wellFormed ? 505 : 400);
    }

    // The header fields, up to the empty line that ends the head.
    QByteArrayView host;
    int hostFields = 0;
    int fields = 0;
    qsizetype at = requestLineEnd + 2;
    for (;;) {
        const qsizetype end = lineEnd(received, at);
        if (end == -2)
            return answer(400);
        if (end == -1)
            return received.size() > maxRequestHeadBytes ? answer(431) : PageRequest{};
        if (end + 2 > maxRequestHeadBytes)
            return answer(431);
        if (end == at)
            break;
        if (++fields > maxHeaderFields)
            return answer(431);
        const QByteArrayView field = received.sliced(at, end - at);
        at = end + 2;
        // A field name ends at its colon, with no blank before it (RFC 9112
        // 5.1); a line that starts with a blank is an obsolete fold.
        const qsizetype colon = field.indexOf(':');
        if (colon <= 0 || !isToken(field.first(colon)))
            return answer(400);
        const QByteArrayView value = trimmedBlanks(field.sliced(colon + 1));
        if (!isFieldText(value, true))
            return answer(400);
        if (field.first(colon).compare("host", Qt::CaseInsensitive) == 0) {
            host = value;
            ++hostFields;
        }
    }

    // Exactly one Host, and one that names this page: nothing is told to a
    // request meant for another name.
    if (hostFields != 1 || host.isEmpty())
        return answer(400);
    const bool head = method == "HEAD";
    if (!hostNamesThisPage(host, pagePort))
        return answer(421, head);
    if (method != "GET" && !head)
        return answer(405);
    if (target.front() != '/')
        return answer(400, head);
    const qsizetype query = target.indexOf('?');
    const QByteArrayView path = query < 0 ? target : target.first(query);
    const PageResource resource = resourceAt(path);
    if (resource == PageResource::None)
        return answer(404, head);
    return answer(200, head, resource);
}

} // namespace stats
