// Server-side TLS settings. The console uses TLS 1.2 and up without client certificates; the
// mesh uses TLS 1.3 with client certificates verified against its own CA pool.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

namespace vg::net {

enum class TlsMinVersion { Tls12, Tls13 };

struct TlsSettings {
    std::string certFile;  // PEM certificate chain, leaf first
    std::string keyFile;   // PEM private key
    TlsMinVersion minVersion = TlsMinVersion::Tls12;
    bool requireClientCert = false;  // ask for, require and verify a client certificate
    std::string clientCaFile;        // PEM bundle that client certificates must chain to
};

// Holds the loaded OpenSSL context; shared by every connection of a server.
class TlsContext;

// Errors name the failing file: "open <path>: no such file or directory",
// "no certificate found in <path>", "no private key found in <path>",
// "private key does not match certificate", "load client CA <path>: ...".
Result<std::shared_ptr<TlsContext>> makeServerTlsContext(const TlsSettings& settings);

}  // namespace vg::net
