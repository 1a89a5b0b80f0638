// The dock's statistics document, what the stats page and the obs-websocket
// vendor hand out, and the page's lifetime: served while the receiver runs.
#include "stats_document.h"
#include "tavirel_dock.h"

#include <QLineEdit>

QByteArray TavirelDock::statsDocument() const
{
    return stats::document(engine, streamIdEdit ? streamIdEdit->text() : QString());
}

void TavirelDock::openStatsPage()
{
    if (statsEnabled)
        statsPage.open(statsPort);
}
