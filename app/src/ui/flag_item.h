#pragma once
// A round country flag with a soft shadow, drawn from the flag set's square
// SVG; the app's launch icon in grey for an empty or unknown code.

#include <QtQml/qqmlregistration.h>

#include <QQuickPaintedItem>

namespace zv::ui {

class VPNFlagSvg : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
  Q_PROPERTY(int size READ size WRITE setSize NOTIFY sizeChanged)
  // True when a flag (not the launch icon) is drawn.
  Q_PROPERTY(bool isFlag READ isFlag NOTIFY codeChanged)
 public:
  explicit VPNFlagSvg(QQuickItem* parent = nullptr);
  QString code() const { return code_; }
  void setCode(const QString& code);
  int size() const { return size_; }
  void setSize(int size);
  bool isFlag() const;
  void paint(QPainter* painter) override;

  // The resource of a code's flag ("jp" for "JP"); empty when there is none.
  static QString flagResource(const QString& code);

 signals:
  void codeChanged();
  void sizeChanged();

 private:
  QString code_;
  int size_ = 30;
};

}  // namespace zv::ui
