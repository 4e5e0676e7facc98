#pragma once
// Helpers shared by the core's tests: run a coroutine to completion from the
// test thread, and make a connected pair of real loopback TCP connections.
#include <future>

#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::testing {

template <typename T>
T RunSync(Runtime& rt, Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.Exec()), std::move(t), [&p](std::exception_ptr e, T v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v));
  });
  return f.get();
}

inline void RunSync(Runtime& rt, Task<void> t) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(rt.Exec()), std::move(t), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  f.get();
}

// Two TcpConns connected to each other over 127.0.0.1.
inline std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> TcpPair(Runtime& rt) {
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(rt.Context());
  a.connect(acc.local_endpoint());
  auto b = acc.accept();
  a.set_option(asio::ip::tcp::no_delay(true));
  b.set_option(asio::ip::tcp::no_delay(true));
  return {std::make_shared<TcpConn>(std::move(a)), std::make_shared<TcpConn>(std::move(b))};
}

}  // namespace zv::testing
