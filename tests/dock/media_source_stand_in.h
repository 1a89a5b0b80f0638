#pragma once

// Stands in for the media source operations of plugin/, which need libobs:
// tests decide whether a source "exists" and see how often it was asked for.
namespace mediaSourceStandIn {

inline bool sourceAvailable = true;
inline int ensureCalls = 0;
inline int repairCalls = 0;
inline int reopenCalls = 0;

inline void reset()
{
    sourceAvailable = true;
    ensureCalls = 0;
    repairCalls = 0;
    reopenCalls = 0;
}

} // namespace mediaSourceStandIn
