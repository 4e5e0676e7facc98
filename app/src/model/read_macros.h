#pragma once
// Assigns the value of a Read<T> expression or returns its error.
#define ZV_READ(target, expr)                          \
  do {                                                 \
    auto zv_r_ = (expr);                               \
    if (!zv_r_) return std::unexpected(zv_r_.error()); \
    target = std::move(*zv_r_);                        \
  } while (0)
