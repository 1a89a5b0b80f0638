#include "bridge_commands.h"

#include "console_lines.h"
#include "srtla_bridge.h"

#include <QStringList>

namespace {

bool linkArgument(const QStringList &words, int &link)
{
    if (words.size() != 2)
        return false;
    bool ok = false;
    link = words.at(1).toInt(&ok);
    return ok;
}

} // namespace

void runBridgeCommand(SrtlaBridge &bridge, const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString &command = words.first();
    int link = -1;
    if (command == QLatin1String("close") && linkArgument(words, link)) {
        bridge.closeLink(link);
    } else if (command == QLatin1String("rebind") && linkArgument(words, link)) {
        bridge.rebindLink(link);
    } else if (command == QLatin1String("restart") && words.size() == 1) {
        bridge.restart();
    } else if (command == QLatin1String("dark") && words.size() == 1) {
        bridge.setDark(true);
    } else if (command == QLatin1String("light") && words.size() == 1) {
        bridge.setDark(false);
    } else if (command == QLatin1String("stats") && words.size() == 1) {
        for (const QString &statLine : bridge.statistics())
            printLine(statLine);
    } else {
        printLine(
            QStringLiteral("bridge: unknown command: %1 (close N, rebind N, restart, dark, light, stats)").arg(line));
    }
}
