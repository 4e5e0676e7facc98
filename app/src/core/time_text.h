#pragma once
#include <QString>
#include <cstdint>

namespace zv::app {
// A Unix time in seconds as local "yyyy-MM-dd HH:mm:ss"; "-" for a time
// outside what the calendar can show.
QString ts2str(int64_t seconds);
}  // namespace zv::app
