// The OBS media sources that receive the merged SRT streams, the dock's own
// and one per further camera: found by name on every call, updated when they
// exist, otherwise created and put into the current scene. No libobs
// reference outlives the call that took it.

#include "tavirel_constants.h"
#include "tavirel_dock.h"

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <QByteArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

namespace {

constexpr const char *sourceKind = "ffmpeg_source";
// Between stopping the input and opening it again: the stop must have ended
// the media thread's blocked read first.
constexpr int reopenDelayMs = 200;

// The dock's own source keeps its short log lines; a camera's lines name its
// source in place of %1.
QString sourceLine(const QString &name, const QString &mainLine, const QString &cameraLine)
{
    return name == QLatin1String(tavirel::sourceName) ? mainLine : cameraLine.arg(name);
}

} // namespace

bool TavirelDock::ensureSrtSource(const QString &name, const QString &input)
{
    const QByteArray sourceName = name.toUtf8();
    const QByteArray inputText = input.toUtf8();

    OBSSourceAutoRelease existing = obs_get_source_by_name(sourceName.constData());
    if (existing) {
        // Whatever its kind and wherever it is used: rewrite the four settings,
        // and leave the scenes as the user arranged them.
        OBSDataAutoRelease settings = obs_source_get_settings(existing);
        const bool unchanged = inputText == obs_data_get_string(settings, "input")
                               && !obs_data_get_bool(settings, "is_local_file")
                               && obs_data_get_bool(settings, "restart_on_activate")
                               && !obs_data_get_bool(settings, "close_when_inactive");
        obs_data_set_string(settings, "input", inputText.constData());
        obs_data_set_bool(settings, "is_local_file", false);
        obs_data_set_bool(settings, "restart_on_activate", true);
        obs_data_set_bool(settings, "close_when_inactive", false);
        // Applying settings restarts the media source, and a restarted SRT
        // listener needs OBS's reconnect delay (about 10 s) to listen again:
        // an update that changes nothing must not cost the stream that.
        if (!unchanged)
            obs_source_update(existing, settings);
        settings = nullptr;
        existing = nullptr;
        appendLog(sourceLine(name, tr("OBS | Vorhandene SRT-Quelle aktualisiert"),
                             tr("OBS | Vorhandene SRT-Quelle „%1“ aktualisiert")));
        return true;
    }

    OBSSourceAutoRelease created;
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_bool(settings, "is_local_file", false);
        obs_data_set_string(settings, "input", inputText.constData());
        obs_data_set_bool(settings, "restart_on_activate", true);
        obs_data_set_bool(settings, "close_when_inactive", false);
        created = obs_source_create(sourceKind, sourceName.constData(), settings, nullptr);
    }
    if (!created)
        return false;

    bool placed = false;
    {
        OBSSourceAutoRelease currentScene = obs_frontend_get_current_scene();
        obs_scene_t *scene = currentScene ? obs_scene_from_source(currentScene) : nullptr;
        if (scene) {
            // The scene item belongs to the scene.
            obs_scene_add(scene, created);
            placed = true;
        }
    }
    // Held by the scene from here on; without one, this destroys it again.
    created = nullptr;
    if (!placed)
        return false;

    appendLog(sourceLine(name, tr("OBS | Neue SRT-Quelle angelegt"), tr("OBS | Neue SRT-Quelle „%1“ angelegt")));
    return true;
}

void TavirelDock::createOrRepairSource()
{
    if (!ensureSrtSources()) {
        QMessageBox::warning(this, tr("Quelle konnte nicht erstellt werden"),
                             tr("OBS konnte die Medienquelle nicht anlegen. Prüfe, ob eine Szene aktiv ist."),
                             QMessageBox::Ok);
    }
}

void TavirelDock::reopenSrtSource(const QString &name, quint16 port)
{
    if (shuttingDown)
        return;
    const QByteArray sourceName = name.toUtf8();
    {
        OBSSourceAutoRelease source = obs_get_source_by_name(sourceName.constData());
        if (!source)
            return;
        // A restart alone waits until the read on the old, dead connection
        // times out; a stop ends that read. Settings stay untouched: applying
        // them would wait out OBS's reconnect delay.
        obs_source_media_stop(source);
    }
    appendLog(sourceLine(name, tr("OBS | SRT-Quelle für neuen Sender neu geöffnet"),
                         tr("OBS | SRT-Quelle „%1“ für neuen Sender neu geöffnet")));
    QTimer::singleShot(reopenDelayMs, this, [this, sourceName, port] {
        if (shuttingDown)
            return;
        OBSSourceAutoRelease source = obs_get_source_by_name(sourceName.constData());
        if (!source)
            return;
        obs_source_media_restart(source);
        // The caller that waits is put through as soon as the source listens.
        engine.listenerReopened(port);
    });
}
