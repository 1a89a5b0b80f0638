// The dock's statistics document, what the stats page, its overlay and the
// obs-websocket vendor hand out, and the page's lifetime: served while the
// receiver runs.
#include "stats_document.h"
#include "tavirel_dock.h"

#include <QLineEdit>

QString TavirelDock::statsFeedKey() const
{
    return streamIdEdit ? streamIdEdit->text() : QString();
}

QByteArray TavirelDock::statsDocument() const
{
    return stats::document(engine, statsFeedKey());
}

void TavirelDock::openStatsPage()
{
    if (statsEnabled)
        statsPage.open(statsPort);
}
