#pragma once

// The libsrt of this OBS in the OBS log, and a word to the user when it
// breaks further cameras: one SRT source closing closes all the others, and
// only an OBS with another libsrt mends that.

#include <QObject>
#include <QString>

#include <vector>

class TavirelDock;

class LibsrtNotice : public QObject
{
    Q_OBJECT

public:
    // Tells of the libsrt versions loaded now (on Linux libobs's
    // libavformat brings its libsrt in before any module loads) and follows
    // the dock's cameras; goes with the dock.
    LibsrtNotice(TavirelDock *dock, const std::vector<int> &versions);

private:
    // The warning once each time cameras come, the dock's hint while they
    // are there.
    void followCameras();

    TavirelDock *dock;
    // Set only for a libsrt that breaks several sources.
    QString faultyVersion;
    bool warned = false;
};
