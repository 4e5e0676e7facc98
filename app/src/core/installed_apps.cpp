/*
 * Lists the desktop applications whose program can be run, each with a name, an icon file and an
 * absolute path. Data folders are searched with the user's own first, and an entry found earlier
 * hides later ones with the same identity or the same program. Each entry passes through the
 * desktop entry parser, programPath and findIcon before the list is sorted by name.
 */
#include "core/installed_apps.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <algorithm>

#include "pure/desktop_entry.h"

namespace zv::app {
namespace {

// A folder tree of entries is small; this bounds a pathological one.
constexpr int kMaxEntriesPerFolder = 4000;
// The core takes paths of at most this many bytes.
constexpr int kMaxPathBytes = 4096;

// Looks through the hicolor folders first and pixmaps last. The data folder outweighs the size: a
// 32x32 icon in the user's folder beats a scalable one in /usr/share. An empty result means no
// icon was found.
QString findIcon(const QString& icon, const QStringList& dataFolders) {
  if (icon.isEmpty()) return {};
  if (QDir::isAbsolutePath(icon)) return QFileInfo(icon).isFile() ? icon : QString();
  // Neither absolute nor a bare name, so it is not joined to the folders, where "../" could lead
  // out of them.
  if (icon.contains('/')) return {};
  static const char* kSizes[] = {"scalable", "48x48", "64x64", "128x128", "256x256", "32x32"};
  static const char* kTypes[] = {".svg", ".png"};
  for (const QString& base : dataFolders) {
    for (const char* size : kSizes) {
      for (const char* type : kTypes) {
        QString f = base + "/icons/hicolor/" + size + "/apps/" + icon + type;
        if (QFileInfo(f).isFile()) return f;
      }
    }
  }
  for (const QString& base : dataFolders) {
    for (const char* type : kTypes) {
      QString f = base + "/pixmaps/" + icon + type;
      if (QFileInfo(f).isFile()) return f;
    }
  }
  return {};
}

}  // namespace

QStringList xdgDataFolders() {
  QStringList out;
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as unset.
  if (home.isEmpty() || !QDir::isAbsolutePath(home)) home = QDir::homePath() + "/.local/share";
  out << home;
  // Relative entries and repeats are dropped: "/usr/share:x:/usr/share" adds /usr/share once.
  QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
  if (dirs.isEmpty()) dirs = "/usr/local/share:/usr/share";
  for (const QString& d : dirs.split(':', Qt::SkipEmptyParts))
    if (QDir::isAbsolutePath(d) && !out.contains(d)) out << d;
  return out;
}

QString programPath(const QString& text) {
  QString t = text.trimmed();
  // The limit is in UTF-8 bytes, not characters: 2000 Chinese characters of three bytes each make
  // 6000 and are refused.
  if (t.isEmpty() || t.toUtf8().size() > kMaxPathBytes) return {};
  for (QChar c : t)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
  if (QDir::isAbsolutePath(t)) return QDir::cleanPath(t);
  if (t.contains('/')) return {};
  // A bare name is looked up in PATH; the result is empty when nothing executable is found.
  return QStandardPaths::findExecutable(t);
}

QList<InstalledApp> installedApps() {
  const QStringList folders = xdgDataFolders();
  QSet<QString> seenIds, seenPrograms;
  QList<InstalledApp> out;
  for (const QString& base : folders) {
    const QString apps = base + "/applications";
    QDirIterator it(apps, {"*.desktop"}, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    // n counts every file visited, skipped ones too, and starts again for each data folder.
    for (int n = 0; it.hasNext() && n < kMaxEntriesPerFolder; ++n) {
      const QString file = it.next();
      // The entry's identity: its path below applications/, '/' read as '-'.
      QString id = file.mid(apps.size() + 1);
      // "kde/foo.desktop" becomes "kde-foo.desktop".
      id.replace('/', '-');
      if (seenIds.contains(id)) continue;
      // Marked before the file is read, so even an entry rejected below hides those with its
      // identity in later folders.
      seenIds.insert(id);
      QFile f(file);
      if (f.size() > qint64(pure::kMaxDesktopEntryBytes) || !f.open(QIODevice::ReadOnly)) continue;
      // The read has its own bound, so a file that grows after the size test cannot bring in more
      // than one byte over the limit.
      const QByteArray text = f.read(pure::kMaxDesktopEntryBytes + 1);
      auto e = pure::parseDesktopEntry(std::string_view(text.constData(), size_t(text.size())));
      if (!e) continue;
      const QString program = programPath(QString::fromStdString(e->program));
      if (program.isEmpty() || !QFileInfo(program).isExecutable()) continue;
      // Two entries that start the same program give one item, with the name and icon of the
      // first.
      if (seenPrograms.contains(program)) continue;
      seenPrograms.insert(program);
      out.append({QString::fromStdString(e->name), findIcon(QString::fromStdString(e->icon), folders), program});
    }
  }
  std::sort(out.begin(), out.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return QString::localeAwareCompare(a.name, b.name) < 0;
  });
  return out;
}

}  // namespace zv::app
