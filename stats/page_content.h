#pragma once

#include "http_response.h"

#include <QByteArray>
#include <QString>

namespace stats {

// /stats: the statistics document as it is.
PageContent statisticsContent(const QByteArray &document);

// /overlay: one page for an OBS browser source, HTML, style and script in
// one file compiled into the plug-in, that reads /stats of its own origin
// once a second. It shows the publisher `feedKey` (the dock's Stream-ID)
// unless its address names another (?id=). Its policy lets it load nothing
// and talk to nothing but its own origin.
PageContent overlayContent(const QString &feedKey);

} // namespace stats
