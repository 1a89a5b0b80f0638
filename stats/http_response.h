#pragma once

#include <QByteArray>

namespace stats {

// What a 200 answer carries.
struct PageContent
{
    QByteArray type; // its Content-Type
    QByteArray body;
    // A Content-Security-Policy when not empty: what a browser may load and
    // run on a page.
    QByteArray policy;
};

// A whole HTTP/1.1 response after which the page closes the connection.
// Status 200 carries `content`; any other status a one-line text.
// Content-Length is always the body's size; `headOnly` leaves the body out
// (the answer to HEAD).
QByteArray httpResponse(int status, const PageContent &content, bool headOnly);

} // namespace stats
