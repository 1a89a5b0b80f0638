#pragma once

#include <QByteArray>
#include <QString>

class SrtlaEngine;

namespace stats {

// The statistics page's JSON document (compact, UTF-8) for what `engine`
// relays now, in the shape SRT servers publish: {"publishers": {...},
// "status": "ok"}. The group feeding the listener is published under
// `feedKey` (the dock's stream id) when that is not empty; a group whose
// caller named an SRT stream id is published under it too. No sender, no
// publisher.
QByteArray document(const SrtlaEngine &engine, const QString &feedKey);

} // namespace stats
