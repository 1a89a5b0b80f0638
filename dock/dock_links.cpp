// The links of the stream feeding the listener, below the dock's other
// boxes: the same figures the statistics page publishes, at its tick.

#include "link_view.h"
#include "tavirel_dock.h"

#include <QGroupBox>
#include <QVBoxLayout>

#include <algorithm>

QGroupBox *TavirelDock::buildLinksUi(QWidget *parent)
{
    auto *group = new QGroupBox(tr("Links"), parent);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(8, 7, 8, 8);
    linkView = new LinkView(group);
    layout->addWidget(linkView);
    return group;
}

void TavirelDock::showLinks()
{
    // The dock's own listener's stream; cameras have their own figures on
    // the page.
    const QList<GroupFigures> all = engine.figures();
    const auto feed = std::find_if(all.cbegin(), all.cend(), [](const GroupFigures &figures) {
        return figures.feedsListener && figures.listenerPort == 0;
    });
    linkView->showFeed(feed != all.cend() ? &*feed : nullptr);
}
