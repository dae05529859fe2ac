// The TLS context's definition, for the server sources only (pulls in Asio SSL).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "net/tls_context.hpp"

namespace vg::net {

class TlsContext {
public:
    TlsContext() : ctx(boost::asio::ssl::context::tls_server) {}
    boost::asio::ssl::context ctx;
};

}  // namespace vg::net
