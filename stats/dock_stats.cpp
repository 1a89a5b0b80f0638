// The dock's statistics document, what the stats page and the obs-websocket
// vendor hand out, and the page's lifetime: served while the receiver runs.
#include "stats_document.h"
#include "tavirel_dock.h"

#include <QLineEdit>

QByteArray TavirelDock::statsDocument() const
{
    return stats::document(engine, streamIdEdit ? streamIdEdit->text() : QString());
}

void TavirelDock::updateStatsPage(bool running)
{
    if (running && statsEnabled) {
        // Opened once per start: the port stays the one the run began with.
        if (!statsPage.isOpen())
            statsPage.open(statsPort);
    } else {
        statsPage.close();
    }
}
