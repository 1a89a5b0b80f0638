// The OBS media source that receives the merged SRT stream: found by name on
// every call, updated when it exists, otherwise created and put into the
// current scene. No libobs reference outlives the call that took it.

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

} // namespace

bool TavirelDock::ensureSrtSource()
{
    const QByteArray input = obsAddressEdit->text().toUtf8();

    OBSSourceAutoRelease existing = obs_get_source_by_name(tavirel::sourceName);
    if (existing) {
        // Whatever its kind and wherever it is used: rewrite the four settings,
        // and leave the scenes as the user arranged them.
        OBSDataAutoRelease settings = obs_source_get_settings(existing);
        const bool unchanged = input == obs_data_get_string(settings, "input")
                               && !obs_data_get_bool(settings, "is_local_file")
                               && obs_data_get_bool(settings, "restart_on_activate")
                               && !obs_data_get_bool(settings, "close_when_inactive");
        obs_data_set_string(settings, "input", input.constData());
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
        appendLog(tr("OBS | Vorhandene SRT-Quelle aktualisiert"));
        return true;
    }

    OBSSourceAutoRelease created;
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_bool(settings, "is_local_file", false);
        obs_data_set_string(settings, "input", input.constData());
        obs_data_set_bool(settings, "restart_on_activate", true);
        obs_data_set_bool(settings, "close_when_inactive", false);
        created = obs_source_create(sourceKind, tavirel::sourceName, settings, nullptr);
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

    appendLog(tr("OBS | Neue SRT-Quelle angelegt"));
    return true;
}

void TavirelDock::createOrRepairSource()
{
    if (!ensureSrtSource()) {
        QMessageBox::warning(this, tr("Quelle konnte nicht erstellt werden"),
                             tr("OBS konnte die Medienquelle nicht anlegen. Prüfe, ob eine Szene aktiv ist."),
                             QMessageBox::Ok);
    }
}

void TavirelDock::reopenSrtSource()
{
    if (shuttingDown)
        return;
    {
        OBSSourceAutoRelease source = obs_get_source_by_name(tavirel::sourceName);
        if (!source)
            return;
        // A restart alone waits until the read on the old, dead connection
        // times out; a stop ends that read. Settings stay untouched: applying
        // them would wait out OBS's reconnect delay.
        obs_source_media_stop(source);
    }
    appendLog(tr("OBS | SRT-Quelle für neuen Sender neu geöffnet"));
    QTimer::singleShot(reopenDelayMs, this, [this] {
        if (shuttingDown)
            return;
        OBSSourceAutoRelease source = obs_get_source_by_name(tavirel::sourceName);
        if (source)
            obs_source_media_restart(source);
    });
}
