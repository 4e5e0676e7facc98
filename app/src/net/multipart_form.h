#pragma once
// A multipart/form-data body built in memory (the support form sends text
// fields and picture files).

#include <QByteArray>
#include <QList>
#include <QString>

namespace zv::net {

struct MultipartForm {
  struct Part {
    QString name;
    QByteArray data;
    QString fileName;     // empty for a text field
    QByteArray mimeType;  // for files
  };
  QList<Part> parts;

  void addField(const QString& name, const QString& value);
  void addFile(const QString& name, const QString& fileName, const QByteArray& data,
               const QByteArray& mimeType);
  // The body and the boundary it uses.
  QByteArray encode(const QByteArray& boundary) const;
};

}  // namespace zv::net
