#pragma once
// Common asio spellings used across the core.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace zv {

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Completion token that never throws: results arrive as a tuple (error_code, ...).
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace zv
