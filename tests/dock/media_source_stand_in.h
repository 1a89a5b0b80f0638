#pragma once

#include <QList>
#include <QPair>
#include <QString>

// Stands in for the media source operations of plugin/, which need libobs:
// tests decide whether a source "exists" and see how often it was asked for.
namespace mediaSourceStandIn {

inline bool sourceAvailable = true;
inline int ensureCalls = 0;
inline int repairCalls = 0;
inline int reopenCalls = 0;
// Each source asked for, by name, with its input.
inline QList<QPair<QString, QString>> ensured;

inline void reset()
{
    sourceAvailable = true;
    ensureCalls = 0;
    repairCalls = 0;
    reopenCalls = 0;
    ensured.clear();
}

} // namespace mediaSourceStandIn
