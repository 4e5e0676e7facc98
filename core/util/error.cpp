/*
 * Compares a code with known asio errors in turn; the first match sets the kind.
 */
#include "util/error.h"

#include <asio/error.hpp>

namespace zv {

Error FromErrorCode(const std::error_code& ec) {
  if (ec == asio::error::eof) return EofError();
  if (ec == asio::error::operation_aborted) return CancelledError();
  if (ec == asio::error::timed_out) return Error{ec.message(), Errc::kTimeout};
  if (ec == asio::error::bad_descriptor || ec == asio::error::shut_down) return ClosedError();
  // A success code would also end here, so callers test ec first.
  return Error{ec.message(), Errc::kOther};
}

}  // namespace zv
