#pragma once
// The app's developer lines go to standard output, one per event.

#include <QString>
#include <functional>

namespace zv::app {
void log(const QString& line);
// Tests read the lines as well; none by default.
void setLogObserver(std::function<void(const QString&)> observer);
}  // namespace zv::app
