#pragma once

#include <QByteArray>

namespace stats {

// A whole HTTP/1.1 response after which the page closes the connection.
// Status 200 carries `document` as JSON; any other status a one-line text.
// Content-Length is always the body's size; `headOnly` leaves the body out
// (the answer to HEAD).
QByteArray httpResponse(int status, const QByteArray &document, bool headOnly);

} // namespace stats
