#pragma once
// The applications a user can pick for per-program routing: the menu's desktop
// entries in the XDG data folders, each with the absolute path of the program
// it starts.

#include <QList>
#include <QString>
#include <QStringList>

namespace zv::app {

struct InstalledApp {
  QString name;
  // A file the page can draw ("" when the entry's icon is not found).
  QString iconFile;
  // Absolute; what the start request lists.
  QString program;
};

// $XDG_DATA_HOME/applications (default ~/.local/share) first, then each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share). An entry found under
// the same name in an earlier folder hides the later ones, as in menus, hidden
// or not. Entries whose program is not found on PATH are left out. Sorted by
// name; one entry per program.
QList<InstalledApp> installedApps();

// The data folders, in that order.
QStringList xdgDataFolders();

// The absolute program a path typed or picked by the user names: an absolute
// path as it is, a bare name looked up on PATH; "" when neither, or when the
// text could not be a program path (control characters, too long).
QString programPath(const QString& text);

}  // namespace zv::app
