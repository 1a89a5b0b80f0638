// The QR code's picture from libqrencode's module matrix.

#include "qr_code_image.h"

#include <QPainter>

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace {

struct QrCodeDeleter
{
    void operator()(QRcode *code) const { QRcode_free(code); }
};

} // namespace

namespace qr_code {

QImage image(const QByteArray &data, int targetPixels)
{
    if (data.isEmpty())
        return {};
    // Version 0: the smallest that holds the data. Level M: the code still
    // reads with about 15 % of it lost to a screen's glare or moiré.
    const std::unique_ptr<QRcode, QrCodeDeleter> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char *>(data.constData()),
                          0, QR_ECLEVEL_M));
    if (!code)
        return {};
    const int modules = code->width;
    const int moduleSide = std::max(minimumModulePixels, targetPixels / (modules + 2 * quietZoneModules));
    const int side = (modules + 2 * quietZoneModules) * moduleSide;
    QImage picture(side, side, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    // Bit 0 of each of libqrencode's bytes says dark; the others say what
    // the module is for.
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (code->data[y * modules + x] & 1)
                painter.fillRect((x + quietZoneModules) * moduleSide, (y + quietZoneModules) * moduleSide,
                                 moduleSide, moduleSide, Qt::black);
        }
    }
    return picture;
}

} // namespace qr_code
