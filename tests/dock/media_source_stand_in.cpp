#include "media_source_stand_in.h"

#include "tavirel_dock.h"

bool TavirelDock::ensureSrtSource()
{
    ++mediaSourceStandIn::ensureCalls;
    return mediaSourceStandIn::sourceAvailable;
}

void TavirelDock::createOrRepairSource()
{
    ++mediaSourceStandIn::repairCalls;
}

void TavirelDock::reopenSrtSource()
{
    ++mediaSourceStandIn::reopenCalls;
}
