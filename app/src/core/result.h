#pragma once
// A value or a short English error text. (std::expected cannot be a QCoro task
// result with libstdc++ 12: its comparison operators recurse on the
// coroutine handle.)

#include <QString>
#include <optional>
#include <utility>

namespace zv::app {

struct Failure {
  QString error;
};

template <typename T>
class Result {
 public:
  Result() : error_(QStringLiteral("no result")) {}
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit like std::expected
  Result(Failure f) : error_(std::move(f.error)) {}  // NOLINT

  explicit operator bool() const { return value_.has_value(); }
  bool hasValue() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const QString& error() const { return error_; }

 private:
  std::optional<T> value_;
  QString error_;
};

}  // namespace zv::app
