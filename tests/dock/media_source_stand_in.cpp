#include "media_source_stand_in.h"

#include "tavirel_dock.h"

bool TavirelDock::ensureSrtSource(const QString &name, const QString &input)
{
    ++mediaSourceStandIn::ensureCalls;
    mediaSourceStandIn::ensured.append({name, input});
    return mediaSourceStandIn::sourceAvailable;
}

void TavirelDock::createOrRepairSource()
{
    ++mediaSourceStandIn::repairCalls;
}

void TavirelDock::reopenSrtSource(const QString &, quint16)
{
    ++mediaSourceStandIn::reopenCalls;
}
