#include "stats_document.h"

#include "srtla_engine.h"

namespace stats {

QByteArray document(const SrtlaEngine &engine, const QString &feedKey)
{
    Q_UNUSED(engine)
    Q_UNUSED(feedKey)
    return QByteArrayLiteral(R"({"publishers":{},"status":"ok"})");
}

} // namespace stats
