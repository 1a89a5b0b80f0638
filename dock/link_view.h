#pragma once

#include "srtla_figures.h"

#include <QList>
#include <QString>
#include <QWidget>

// The links of the stream that feeds the listener, drawn by the dock: one
// row per link with its number and address, its bitrate and round trip, and
// a bar for its share of the stream. Fed at the statistics tick; each feed
// asks for one repaint, which Qt coalesces and skips while it is hidden.
// Screen readers (and the tests) read the same figures from the accessible
// description, one line per link.
class LinkView : public QWidget
{
    Q_OBJECT

public:
    explicit LinkView(QWidget *parent = nullptr);

    // The feeding group's figures, or nullptr while no stream feeds the
    // listener.
    void showFeed(const GroupFigures *feed);

    // What a row or the total says, in German notation: "4,2 Mbit/s",
    // "850 kbit/s", "45 ms"; "– ms" before a round trip was measured.
    static QString bitrateText(qint64 bitsPerSecond);
    static QString roundTripText(double rttMs);
    // A link's row: "Link 2 · 127.0.0.3:40001: 1,4 Mbit/s, 45 ms, 33 %".
    static QString linkText(const LinkFigures &link);

    // A link silent this long (not even its keepalive came) is drawn as
    // silent: the receiver keeps it a few seconds more.
    static constexpr qint64 silentAfterMs = 1500;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // What a silent link's row says instead of its figures.
    static QString silentText(const LinkFigures &link);
    int rowHeight() const;
    int headerHeight() const;

    bool live = false;
    qint64 totalBitsPerSecond = 0;
    QList<LinkFigures> links;
};
