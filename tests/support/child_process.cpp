/*
 * Runs a helper program beside a test: the caller owns the returned process and hands it to
 * stopChild, which asks it to end, waits up to waitMs, then kills it and waits again.
 */
#include "child_process.h"

namespace {

constexpr int waitMs = 3000;

} // namespace

std::unique_ptr<QProcess> spawnChild(const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    return process->waitForStarted(5000) ? std::move(process) : nullptr;
}

void stopChild(std::unique_ptr<QProcess> &process)
{
    if (!process)
        return;
    process->terminate();
    if (!process->waitForFinished(waitMs))
        process->kill();
    process->waitForFinished(waitMs);
}
