#pragma once

#include <QByteArray>
#include <QImage>

// A QR code drawn black on white, made by libqrencode (byte mode, error
// correction level M). The picture carries the quiet zone a scanner needs
// around the code, so it scans on a dark OBS theme as well.
namespace qr_code {

// Four modules of white on each side, as the QR standard asks.
constexpr int quietZoneModules = 4;
// The smallest module drawn, for data too long for the width asked.
constexpr int minimumModulePixels = 4;

// The code for `data`, quiet zone included, as close to `targetPixels` wide
// as whole pixels a module allow (so that no module blurs into the next),
// never under minimumModulePixels a module. A null image when libqrencode
// refuses the data (more than a version 40 code holds).
QImage image(const QByteArray &data, int targetPixels);

} // namespace qr_code
