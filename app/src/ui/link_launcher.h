#pragma once
// Opens web addresses and local files or folders the way the desktop does
// (the default browser, the file manager). Tests put their own in place so
// they need no desktop and can see what would have been opened.

#include <QUrl>

namespace zv::ui {

class LinkLauncher {
 public:
  virtual ~LinkLauncher() = default;
  // False when nothing could take the address.
  virtual bool open(const QUrl& url) = 0;

  // The launcher in use: the desktop's unless one was set.
  static LinkLauncher* current();
  // nullptr brings the desktop's back. Not owned.
  static void set(LinkLauncher* launcher);
};

}  // namespace zv::ui
