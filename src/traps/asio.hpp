// The Asio pieces the trap sockets use. Included only by the few sources that touch sockets:
// Asio headers are expensive to compile (Asio itself is compiled once, in vg_asio).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
// Every asynchronous call in the traps reports [error, ...] instead of throwing.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace vg
