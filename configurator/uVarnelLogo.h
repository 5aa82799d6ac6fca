// The Varnel logo of the configurator's pages and dialog, drawn at the
// size asked for (no image files to install).
#pragma once

#include <QPixmap>
#include <QSize>

QPixmap VarnelLogo(QSize ASize);
