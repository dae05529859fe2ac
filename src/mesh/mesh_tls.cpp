/*
 * Builds and checks mesh TLS settings with OpenSSL. meshTLSConfigs takes either the four explicit
 * mesh.tls files or falls back to the security.* settings. It loads the certificate and key and
 * checks they match; for explicit files it also checks the advertised host and both extended key
 * usages. It confirms each CA file holds certificates and returns server settings (TLS 1.3, client
 * certificate required) and client settings. On the peer side, inspectPeerCertificate extracts a
 * fingerprint and IP SANs, and certificateIssuedBy verifies a certificate against a CA file. The
 * OpenSSL error queue is cleared after each check so later calls see no stale errors.
 */
#include "mesh/mesh_tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

namespace {

// Deleters for unique_ptr, so every OpenSSL object is freed on every return path.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reads certificates in order until a block fails to parse: empty input gives an empty vector, and
// a broken block drops every certificate after it. The end-of-input failure leaves an error on the
// queue, which is then cleared.
std::vector<X509Ptr> pemCertificates(const std::string& pem) {
    std::vector<X509Ptr> out;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!x) break;
        out.emplace_back(x);
    }
    ERR_clear_error();
    return out;
}

// The chain and key must load and belong together; returns the leaf.
Result<X509Ptr> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
    // The whole chain is parsed but only the leaf, the first certificate, is returned.
    auto certPem = readFile(certFile);
    if (!certPem) return certPem.error();
    auto certs = pemCertificates(*certPem);
    if (certs.empty()) return Error{"tls: failed to find any PEM data in certificate input"};
    auto keyPem = readFile(keyFile);
    if (!keyPem) return keyPem.error();
    BioPtr bio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!key) return Error{"tls: failed to find any PEM data in key input"};
    // Compares the key with the leaf's public key; the rest of the chain is not consulted.
    if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
        ERR_clear_error();
        return Error{"tls: private key does not match public key"};
    }
    return std::move(certs.front());
}

// Collects only DNS and IP entries, printing IPs of 4 or 16 bytes as text. anyIP is only ever set
// to true here, so callers must start it at false.
std::vector<std::string> subjectAltNames(X509* cert, bool& anyIP) {
    std::vector<std::string> names;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!gens) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
        if (g->type == GEN_DNS) {
            const auto* s = g->d.dNSName;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        } else if (g->type == GEN_IPADD) {
            const auto* s = g->d.iPAddress;
            char buf[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(s);
            if ((len == 4 || len == 16) &&
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf)) {
                names.emplace_back(buf);
                anyIP = true;
            }
        }
    }
    GENERAL_NAMES_free(gens);
    return names;
}

// Certificate names only (never the subject's common name); "*." matches one whole label.
Status checkHost(X509* cert, const std::string& host) {
    unsigned char addr[16];
    // An IP literal is matched against IP SANs only. Host names are matched against DNS SANs
    // without partial wildcards, and the subject's common name is never checked.
    bool isIP = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
    int ok = isIP ? X509_check_ip_asc(cert, host.c_str(), 0)
                  : X509_check_host(cert, host.data(), host.size(),
                                    X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                        X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS,
                                    nullptr);
    ERR_clear_error();
    if (ok == 1) return {};
    bool anyIP = false;
    auto names = subjectAltNames(cert, anyIP);
    // The SAN list is built only after a mismatch, and is used to say why the check failed.
    if (isIP && !anyIP) return Error{"x509: cannot validate certificate for " + host + " because it doesn't contain any IP SANs"};
    if (names.empty()) return Error{"x509: certificate is not valid for any names, but wanted to match " + host};
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return Error{"x509: certificate is valid for " + list + ", not " + host};
}

bool hasBothUsages(X509* cert) {
    // OpenSSL reports every usage as allowed when the extension is absent, so its presence is
    // checked first, and a certificate without it fails.
    if (X509_get_ext_by_NID(cert, NID_ext_key_usage, -1) < 0) return false;
    uint32_t xku = X509_get_extended_key_usage(cert);
    return (xku & XKU_SSL_SERVER) && (xku & XKU_SSL_CLIENT);
}

}  // namespace

// True as soon as any one file is set, even when the others are missing; meshTLSConfigs then
// rejects that partial setup.
bool meshTLSRequired(const Config& cfg) {
    const auto& t = cfg.mesh.tls;
    return cfg.trusted_mesh_network_enabled || !trimSpace(t.cert_file).empty() || !trimSpace(t.key_file).empty() ||
           !trimSpace(t.peer_ca_file).empty() || !trimSpace(t.client_ca_file).empty();
}

// Returns only the count of certificates; the pool itself is not kept.
Result<size_t> loadMeshCAPool(const std::string& path) {
    auto pem = readFile(path);
    if (!pem) return pem.error();
    size_t n = pemCertificates(*pem).size();
    if (n == 0) return Error{"no valid CA certificates in " + goQuote(path)};
    return n;
}

Result<MeshTlsConfigs> meshTLSConfigs(const Config& cfg, bool requireExplicit, const std::string& advertisedHost) {
    const auto& t = cfg.mesh.tls;
    std::string cert = trimSpace(t.cert_file), key = trimSpace(t.key_file);
    std::string peerCa = trimSpace(t.peer_ca_file), clientCa = trimSpace(t.client_ca_file);
    // Each non-empty path counts as 1: 0 means fallback, 4 means explicit, and 1 to 3 is an error.
    int given = !cert.empty() + !key.empty() + !peerCa.empty() + !clientCa.empty();
    if (given != 0 && given != 4) {
        return Error{"mesh TLS requires cert_file, key_file, peer_ca_file and client_ca_file together"};
    }
    if (requireExplicit && given != 4) {
        return Error{"trusted mesh requires explicit mesh TLS certificate and CA trust; configure mesh.tls before "
                     "enabling participation"};
    }
    const bool explicitFiles = given == 4;
    // In the fallback, one ca_cert serves both peer and client trust, and the host and usage
    // checks below are skipped.
    if (!explicitFiles) {
        cert = cfg.security.cert_file;
        key = cfg.security.key_file;
        peerCa = clientCa = cfg.security.ca_cert;
        // Say which setting is missing rather than failing to open an empty path.
        if (trimSpace(cert).empty() || trimSpace(key).empty())
            return Error{"no mesh certificate configured (mesh.tls or security.cert_file and security.key_file)"};
        if (trimSpace(peerCa).empty()) return Error{"no peer CA configured (mesh.tls.peer_ca_file or security.ca_cert)"};
    }

    auto leaf = loadKeyPair(cert, key);
    if (!leaf) return wrapError("load mesh certificate", leaf.error());
    if (explicitFiles) {
        if (advertisedHost.empty()) return Error{"mesh advertised address is empty"};
        if (auto st = checkHost(leaf->get(), advertisedHost); !st) {
            return wrapError("mesh certificate does not match advertised address " + goQuote(advertisedHost), st.error());
        }
        if (!hasBothUsages(leaf->get())) {
            return Error{"mesh certificate requires both serverAuth and clientAuth extended key usages"};
        }
    }
    // Both CA files are loaded even when they are the same file, so either one failing names its
    // role.
    if (auto p = loadMeshCAPool(peerCa); !p) return wrapError("peer CA", p.error());
    if (auto p = loadMeshCAPool(clientCa); !p) return wrapError("client CA", p.error());

    MeshTlsConfigs out;
    out.explicitFiles = explicitFiles;
    out.server.certFile = cert;
    out.server.keyFile = key;
    // The server refuses clients without a certificate from clientCa. The client presents the same
    // certificate and key and trusts servers signed by peerCa.
    out.server.minVersion = net::TlsMinVersion::Tls13;
    out.server.requireClientCert = true;
    out.server.clientCaFile = clientCa;
    out.client = {cert, key, peerCa};
    return out;
}

// Both the host and the SANs pass through normalizeIPKey, so only equal keys match. A host whose
// key is empty proves nothing.
bool PeerCertificate::provesHost(const std::string& host) const {
    const std::string key = normalizeIPKey(host);
    if (key.empty()) return false;
    for (const auto& san : ipSANs)
        if (san == key) return true;
    return false;
}

// On any failure, the result keeps empty fields. DER encoding takes two passes: the first sizes
// the buffer, and the second fills it and advances p.
PeerCertificate inspectPeerCertificate(const std::string& pem) {
    PeerCertificate out;
    auto certs = pemCertificates(pem);
    if (certs.empty()) return out;
    X509* cert = certs.front().get();
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return out;
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &p) != len) return out;
    out.fingerprint = sha256Hex(der);
    bool anyIP = false;
    unsigned char addr[16];
    // The anyIP flag is not needed here; the entries are filtered by whether their text parses as
    // an address.
    for (const auto& name : subjectAltNames(cert, anyIP)) {
        // DNS names proved by the certificate are not addresses; only IP SANs count here.
        if (inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1)
            out.ipSANs.push_back(normalizeIPKey(name));
    }
    return out;
}

// Verifies only the first certificate, with no intermediates supplied, against the CA file. Every
// failure gives false with no error text.
bool certificateIssuedBy(const std::string& pem, const std::string& caFile) {
    auto certs = pemCertificates(pem);
    if (certs.empty() || trimSpace(caFile).empty()) return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace vg
