#pragma once
// The app's developer lines go to standard output, one per event.

#include <QString>

namespace zv::app {
void log(const QString& line);
}  // namespace zv::app
