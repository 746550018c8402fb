#pragma once
// A command button: a caption and one Click notification per click.
#include <QPushButton>

namespace forms {

class CommandButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CommandButton(QWidget* parent = nullptr);

  QString Caption() const { return text(); }
  void SetCaption(const QString& caption) { setText(caption); }

 signals:
  void Click();
};

}  // namespace forms
