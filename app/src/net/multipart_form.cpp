/*
 * Collects text fields and files as parts, in the order added, and writes them out as one
 * multipart body.
 */
#include "net/multipart_form.h"

namespace zv::net {
namespace {
// Quotes and line breaks would end the header parameter early.
QByteArray quoted(const QString& s) {
  QByteArray b = s.toUtf8();
  b.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
  return b;
}
}  // namespace

void MultipartForm::addField(const QString& name, const QString& value) {
  parts.append({name, value.toUtf8(), QString(), QByteArray()});
}

void MultipartForm::addFile(const QString& name, const QString& fileName, const QByteArray& data,
                            const QByteArray& mimeType) {
  parts.append({name, data, fileName, mimeType});
}

// Part data is copied unescaped, so the caller must pass a boundary that occurs in none of it. The
// same boundary has to appear in the request's Content-Type header.
QByteArray MultipartForm::encode(const QByteArray& boundary) const {
  QByteArray out;
  for (const Part& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    // The file name alone marks a file: with an empty one, the part is written as a text field and
    // its MIME type is ignored.
    if (!p.fileName.isEmpty()) out += "; filename=\"" + quoted(p.fileName) + "\"";
    out += "\r\n";
    if (!p.fileName.isEmpty()) {
      out += "Content-Type: " +
             (p.mimeType.isEmpty() ? QByteArray("application/octet-stream") : p.mimeType) + "\r\n";
    }
    out += "\r\n" + p.data + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace zv::net
