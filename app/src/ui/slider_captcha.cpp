#include "ui/slider_captcha.h"

#include <QRandomGenerator>
#include <cmath>

namespace zv::ui {

void SliderCaptcha::reset(double width, double height, double piece) {
  auto* rng = QRandomGenerator::global();
  // Keep the gap clear of the start so a piece left in place never passes.
  double minX = std::min(width - piece, piece * 2);
  gapX_ = minX + rng->bounded(std::max(1.0, width - piece - minX));
  gapY_ = rng->bounded(std::max(1.0, height - piece));
  emit gapChanged();
}

bool SliderCaptcha::within(double pieceX, double gapX, double tolerance) {
  return std::abs(pieceX - gapX) < tolerance;
}

bool SliderCaptcha::check(double pieceX) const { return within(pieceX, gapX_, tolerance()); }

}  // namespace zv::ui
