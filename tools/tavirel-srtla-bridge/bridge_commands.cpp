#include "bridge_commands.h"

#include "console_lines.h"
#include "srtla_bridge.h"

#include <QStringList>

namespace {

bool numberArgument(const QStringList &words, int &number)
{
    if (words.size() != 2)
        return false;
    bool ok = false;
    number = words.at(1).toInt(&ok);
    return ok;
}

bool countArgument(const QStringList &words, int &count)
{
    return numberArgument(words, count) && count >= 0;
}

} // namespace

void runBridgeCommand(SrtlaBridge &bridge, const QString &line)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return;
    const QString &command = words.first();
    int link = -1;
    int count = 0;
    if (command == QLatin1String("close") && numberArgument(words, link)) {
        bridge.closeLink(link);
    } else if (command == QLatin1String("rebind") && numberArgument(words, link)) {
        bridge.rebindLink(link);
    } else if (command == QLatin1String("restart") && words.size() == 1) {
        bridge.restart();
    } else if (command == QLatin1String("dark") && words.size() == 1) {
        bridge.setDark(true);
    } else if (command == QLatin1String("light") && words.size() == 1) {
        bridge.setDark(false);
    } else if (command == QLatin1String("stall") && countArgument(words, count)) {
        bridge.stall(count);
    } else if (command == QLatin1String("delay") && countArgument(words, count)) {
        bridge.setReturnDelay(count);
    } else if (command == QLatin1String("drop") && countArgument(words, count)) {
        bridge.setInboundLoss(count);
    } else if (command == QLatin1String("stats") && words.size() == 1) {
        for (const QString &statLine : bridge.statistics())
            printLine(statLine);
    } else {
        printLine(QStringLiteral("bridge: unknown command: %1 (close N, rebind N, restart, dark, light, stall MS, "
                                 "delay MS, drop N, stats)")
                      .arg(line));
    }
}
