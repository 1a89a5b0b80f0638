#pragma once

#include <QString>

// The link that opens Moblin with a new stream for this receiver filled in:
// "moblin://?" and the percent-encoded JSON {"streams":[{"name":…,"url":…}]},
// the settings import Moblin's user guide documents. Scanned with the phone's
// camera, it saves typing the address on a phone keyboard.
QString moblinSettingsLink(const QString &appAddress);
