#pragma once

#include <QString>

class SrtlaBridge;

// One stdin command: close N, rebind N, restart, dark, light, stall MS, delay MS, drop N, stats. Unknown
// or malformed commands get a line saying so; they never end the bridge.
void runBridgeCommand(SrtlaBridge &bridge, const QString &line);
