// The dock's statistics document: what the stats page and the obs-websocket
// vendor hand out.
#include "stats_document.h"
#include "tavirel_dock.h"

#include <QLineEdit>

QByteArray TavirelDock::statsDocument() const
{
    return stats::document(engine, streamIdEdit ? streamIdEdit->text() : QString());
}
