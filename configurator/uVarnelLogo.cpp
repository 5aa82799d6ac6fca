#include "uVarnelLogo.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

QPixmap VarnelLogo(QSize ASize) {
    QPixmap pixmap(ASize);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(1, 1, ASize.width() - 2, ASize.height() - 2);
    QLinearGradient fill(box.topLeft(), box.bottomLeft());
    fill.setColorAt(0, QColor(24, 74, 140));
    fill.setColorAt(1, QColor(10, 36, 78));
    QPainterPath path;
    path.addRoundedRect(box, 8, 8);
    p.fillPath(path, fill);

    // A "V" over the word.
    const qreal w = box.width(), h = box.height();
    const qreal vTop = box.top() + h * 0.12, vBottom = box.top() + h * 0.58;
    QPainterPath v;
    v.moveTo(box.left() + w * 0.25, vTop);
    v.lineTo(box.left() + w * 0.5, vBottom);
    v.lineTo(box.left() + w * 0.75, vTop);
    p.setPen(QPen(QColor(255, 196, 0), std::max<qreal>(3, w * 0.09), Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    p.drawPath(v);

    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(std::max(8, static_cast<int>(h * 0.17)));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(box.left(), box.top() + h * 0.64, w, h * 0.3), Qt::AlignCenter, "Varnel");
    return pixmap;
}
