// The program's icon (see program_icon.h): a photograph frame with a
// downward arrow, for "smaller pictures".
#include "batchtool/program_icon.h"

#include <QPainter>
#include <QPixmap>

QIcon ProgramIcon() {
  static const QIcon icon = [] {
    QIcon result;
    for (const int size : {16, 32, 48}) {
      QPixmap pixmap(size, size);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      const qreal unit = size / 16.0;
      painter.setPen(QPen(QColor(40, 70, 120), unit));
      painter.setBrush(QColor(120, 170, 220));
      painter.drawRoundedRect(QRectF(1 * unit, 2 * unit, 14 * unit, 12 * unit), unit, unit);
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(60, 140, 60));
      painter.drawPolygon(QPolygonF({QPointF(2 * unit, 13 * unit), QPointF(6 * unit, 7 * unit),
                                     QPointF(10 * unit, 13 * unit)}));
      painter.setBrush(QColor(250, 210, 60));
      painter.drawEllipse(QPointF(11.5 * unit, 5.5 * unit), 1.6 * unit, 1.6 * unit);
      result.addPixmap(pixmap);
    }
    return result;
  }();
  return icon;
}
