#pragma once

// What the tests of the dock's online requests share: a way to post, and
// the answers the callbacks receive.

#include "tavirel_dock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QThread>

#include <memory>

struct TavirelDockTestAccess
{
    static void postJson(TavirelDock &dock, const QString &path, const QJsonObject &body, JsonReplyCallback callback)
    {
        dock.postJson(path, body, std::move(callback));
    }
};

struct Answer
{
    QJsonObject reply;
    int httpStatus = -1;
    bool onUserInterfaceThread = false;
    qint64 atMs = 0;
};

// Collects what the callbacks of one or more requests receive.
struct Answers
{
    std::shared_ptr<QList<Answer>> list = std::make_shared<QList<Answer>>();

    JsonReplyCallback callback() const
    {
        return [list = list](const QJsonObject &reply, int httpStatus) {
            list->append({reply, httpStatus, QThread::currentThread() == QCoreApplication::instance()->thread(),
                          QDateTime::currentMSecsSinceEpoch()});
        };
    }
};
