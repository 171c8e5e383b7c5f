// AboutDialog: the program's icon, name and version, and an OK button.
// GUI thread only.
#pragma once

#include <QDialog>

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent);
};
