// The About box (see about_dialog.h).
#include "batchtool/about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "batchtool/program_icon.h"
#include "batchtool/qt_text.h"

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Text(IDS_ABOUTBOX).remove(u'&').remove(QStringLiteral("...")));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  row->addWidget(icon);
  row->addWidget(new QLabel(Text(IDS_ABOUT_VERSION)), 1);
  layout->addLayout(row);
  auto* ok = new QPushButton(Text(IDS_BUTTON_OK));
  ok->setDefault(true);
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
