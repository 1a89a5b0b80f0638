#pragma once

#include <QHBoxLayout>
#include <QWidget>

// A plain row widget's horizontal layout, without margins.
inline QHBoxLayout *rowLayout(QWidget *row, int spacing)
{
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}
