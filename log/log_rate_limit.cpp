#include "log_rate_limit.h"

namespace {

constexpr qint64 windowMs = 1000;
const QString tagSeparator = QStringLiteral(" | ");

} // namespace

LogRateLimit::LogRateLimit(const QString &heldBackText, int linesPerSecond)
    : heldBackText(heldBackText), linesPerSecond(linesPerSecond)
{
}

QString LogRateLimit::tagOf(const QString &line)
{
    const qsizetype at = line.indexOf(tagSeparator);
    return at < 0 ? QString() : line.left(at);
}

bool LogRateLimit::admit(const QString &line, qint64 nowMs)
{
    TagState &state = tags[tagOf(line)];
    // A sliding second, not a fixed one: no burst at a window's edge lets
    // twice the bound through.
    while (!state.passed.empty() && state.passed.front() <= nowMs - windowMs)
        state.passed.pop_front();
    if (state.passed.size() < size_t(linesPerSecond)) {
        state.passed.push_back(nowMs);
        return true;
    }
    if (state.heldBack == 0)
        state.heldBackSince = nowMs;
    ++state.heldBack;
    return false;
}

QStringList LogRateLimit::dueSummaries(qint64 nowMs)
{
    QStringList lines;
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (it->heldBack > 0 && nowMs - it->heldBackSince >= windowMs) {
            lines.append(summary(it.key(), it->heldBack));
            it->heldBack = 0;
        }
    }
    return lines;
}

QStringList LogRateLimit::remainingSummaries()
{
    QStringList lines;
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (it->heldBack > 0)
            lines.append(summary(it.key(), it->heldBack));
        it->heldBack = 0;
    }
    return lines;
}

qint64 LogRateLimit::nextSummaryAt() const
{
    qint64 next = -1;
    for (const TagState &state : tags) {
        if (state.heldBack > 0 && (next < 0 || state.heldBackSince + windowMs < next))
            next = state.heldBackSince + windowMs;
    }
    return next;
}

QString LogRateLimit::summary(const QString &tag, qint64 count) const
{
    // The summary carries the tag of the lines it stands for, so that a
    // search of the log for the tag finds it too.
    const QString text = heldBackText.arg(count).arg(linesPerSecond);
    return tag.isEmpty() ? text : tag + tagSeparator + text;
}
