/*
 * Stores the window size; a repeated size emits no change.
 */
#include "ui/size_config.h"

namespace zv::ui {
void SizeConfig::init(double width, double height) {
  if (width == w_ && height == h_) return;
  w_ = width;
  h_ = height;
  emit changed();
}
}  // namespace zv::ui
