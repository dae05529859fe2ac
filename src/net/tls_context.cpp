#include "net/tls_context_impl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "util/files.hpp"

namespace vg::net {
namespace {

std::string opensslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown TLS library error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

bool hasPemBlock(const std::string& pem, std::string_view kind) {
    return pem.find("-----BEGIN " + std::string(kind)) != std::string::npos;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> makeServerTlsContext(const TlsSettings& s) {
    auto certPem = readFile(s.certFile);
    if (!certPem) return certPem.error();
    auto keyPem = readFile(s.keyFile);
    if (!keyPem) return keyPem.error();
    if (!hasPemBlock(*certPem, "CERTIFICATE")) return Error{"no certificate found in " + s.certFile};
    if (!hasPemBlock(*keyPem, "") || keyPem->find("PRIVATE KEY-----") == std::string::npos)
        return Error{"no private key found in " + s.keyFile};

    auto tls = std::make_shared<TlsContext>();
    SSL_CTX* ctx = tls->ctx.native_handle();
    ERR_clear_error();
    boost::system::error_code ec;
    tls->ctx.use_certificate_chain(boost::asio::buffer(*certPem), ec);
    if (ec) return Error{"parse certificate " + s.certFile + ": " + opensslError()};
    // The key is parsed on its own first so that a key that merely belongs to another
    // certificate is reported as such, not as a parse failure.
    EVP_PKEY* key = nullptr;
    if (BIO* bio = BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size()))) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (!key) return Error{"parse private key " + s.keyFile + ": " + opensslError()};
    const bool matches = X509_check_private_key(SSL_CTX_get0_certificate(ctx), key) == 1;
    const bool used = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!matches) return Error{"private key does not match certificate"};
    if (!used) return Error{"use private key " + s.keyFile + ": " + opensslError()};
    SSL_CTX_set_min_proto_version(ctx, s.minVersion == TlsMinVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // TLS 1.2: forward-secret AEAD suites only (the common intermediate server profile);
    // TLS 1.3 suites are all of that kind and keep the library's defaults.
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return Error{"set TLS 1.2 cipher suites: " + opensslError()};
    // Renegotiation is a known resource sink and nothing here needs it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // A connection waiting for its next bytes holds no TLS record buffers (about 34 KB each
    // otherwise): slow clients cost little while they wait.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    if (s.requireClientCert) {
        if (s.clientCaFile.empty()) return Error{"client certificates required but no client CA given"};
        if (SSL_CTX_load_verify_locations(ctx, s.clientCaFile.c_str(), nullptr) != 1)
            return Error{"load client CA " + s.clientCaFile + ": " + opensslError()};
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.clientCaFile.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    ERR_clear_error();
    return tls;
}

}  // namespace vg::net
