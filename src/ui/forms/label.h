#pragma once
// A label whose caption can size it to its text.
#include <QLabel>

namespace forms {

class Label : public QLabel {
  Q_OBJECT

 public:
  explicit Label(QWidget* parent = nullptr);

  // With AutoSize the label takes the size of its text whenever the caption changes; its top-left
  // corner stays where it is.
  void SetAutoSize(bool autoSize);
  QString Caption() const { return text(); }
  void SetCaption(const QString& caption);

 private:
  bool autoSize_ = false;
};

}  // namespace forms
