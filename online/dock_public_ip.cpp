// The public IP probe behind "IP ermitteln".

#include "tavirel_dock.h"

void TavirelDock::queryPublicIp()
{
    if (shuttingDown)
        return;
    // Placeholder: the probe of the maker's web service comes with the
    // online job.
}
