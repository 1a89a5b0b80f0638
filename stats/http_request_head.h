#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

namespace stats {

// How much of a request the page reads at all: anything longer is refused
// with an error status before more of it is kept.
inline constexpr qsizetype maxRequestLineBytes = 2048;
inline constexpr qsizetype maxRequestHeadBytes = 8192;
inline constexpr int maxHeaderFields = 64;

// What the page serves.
enum class PageResource {
    None,
    Statistics, // /stats, the JSON document
    Overlay,    // /overlay, the page for a browser source
};

// The page's judgement of the bytes a client has sent so far. Only GET and
// HEAD of /stats and /overlay (any query) with a Host of 127.0.0.1 or
// localhost (with or without the page's own port) are served; a Host of any
// other name is what a web page in the user's browser sends after DNS
// rebinding.
struct PageRequest
{
    enum class State {
        Incomplete, // the head has not ended yet, and is still within the limits
        Answer,     // answer with `status` and close
    };

    State state = State::Incomplete;
    int status = 0;
    // A HEAD request: the answer's header fields without its body.
    bool headOnly = false;
    // What a 200 answer carries; None for every other status.
    PageResource resource = PageResource::None;
};

// Pure: no sockets, no state. `received` is everything the client has sent
// so far; bytes after the head (a body, a pipelined request) are ignored,
// since the page answers once and closes. `pagePort` is the port the page
// listens on, for the Host check.
PageRequest judgeRequest(QByteArrayView received, quint16 pagePort);

} // namespace stats
