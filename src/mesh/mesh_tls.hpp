// Mutual-TLS settings of the mesh: which certificate this node presents, which CAs it trusts
// for peers it dials and for nodes that dial it, and the checks that the certificate fits the
// advertised address and both roles.
#pragma once

#include <string>
#include <vector>

#include "core/config.hpp"
#include "net/tls_context.hpp"
#include "util/error.hpp"

namespace vg {

// What outgoing mesh requests use: our certificate, the peer CA bundle, TLS 1.3 and up; the
// peer must be valid for the URL's host name or address.
struct MeshClientTlsSettings {
    std::string certFile;
    std::string keyFile;
    std::string peerCaFile;
};

struct MeshTlsConfigs {
    net::TlsSettings server;  // TLS 1.3, client certificate required against the client CA bundle
    MeshClientTlsSettings client;
    bool explicitFiles = false;  // mesh.tls was given (not the console fallback)
};

// Builds and checks both settings from mesh.tls, or with requireExplicit false and no
// mesh.tls at all, from the console's certificate and CA. Errors are the operator texts,
// e.g. "mesh TLS requires cert_file, key_file, peer_ca_file and client_ca_file together"; an
// unset fallback setting is named ("no peer CA configured (...)"), never opened as "".
Result<MeshTlsConfigs> meshTLSConfigs(const Config& cfg, bool requireExplicit, const std::string& advertisedHost);

// Whether a failure to set up the mesh must stop the node: the trusted mesh is on, or a
// mesh.tls file is given. Otherwise a node without mesh certificates runs without a mesh.
bool meshTLSRequired(const Config& cfg);

// Counts the PEM certificates of a CA bundle. The file's read error is returned unchanged;
// "no valid CA certificates in \"<path>\"" when it holds none.
Result<size_t> loadMeshCAPool(const std::string& path);

}  // namespace vg

namespace vg {

// What a peer proves on a mutual-TLS connection: the certificate the cluster CA gave it.
// fingerprint is the lowercase hex SHA-256 of its DER form (one certificate, one identity,
// whatever address it connects from); ipSANs are its IP subject alternative names as address
// keys (an IPv4-mapped address as dotted IPv4).
struct PeerCertificate {
    std::string fingerprint;
    std::vector<std::string> ipSANs;
    bool empty() const { return fingerprint.empty(); }
    bool provesHost(const std::string& host) const;  // host is one of ipSANs (after normalising)
};

// The first certificate of pem; an empty record when there is none.
PeerCertificate inspectPeerCertificate(const std::string& pem);
// Whether the first certificate of pem chains to a CA of caFile (read on each call).
bool certificateIssuedBy(const std::string& pem, const std::string& caFile);

}  // namespace vg
