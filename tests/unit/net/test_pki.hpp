// A throw-away PKI for TLS tests: a CA, a server certificate for 127.0.0.1/localhost and a
// client certificate, all made with the openssl command in a fresh temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vgtest {

// Paths of the generated PEM files, all inside dir. ok is true only when every openssl step exited
// with status zero; the paths are filled in even when it is false, as long as the directory was
// made.
struct TestPki {
    std::string dir, caCert, caKey, serverCert, serverKey, clientCert, clientKey;
    std::string rsaServerCert, rsaServerKey;  // the server certificate on an RSA key
    bool ok = false;
};

// The command's output is discarded. Success means system() returned zero; a failed launch or a
// nonzero exit both count as failure.
inline bool runQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline TestPki makeTestPki() {
    TestPki p;
    char tmpl[] = "/tmp/vg-pki-XXXXXX";
    // mkdtemp replaces the X's in place. On failure the result keeps an empty dir and ok false, so
    // removePki does nothing with it.
    if (!mkdtemp(tmpl)) return p;
    p.dir = tmpl;
    auto f = [&](const char* n) { return p.dir + "/" + n; };
    p.caCert = f("ca.pem"), p.caKey = f("ca.key");
    p.serverCert = f("server.pem"), p.serverKey = f("server.key");
    p.clientCert = f("client.pem"), p.clientKey = f("client.key");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // Makes one leaf: a new key and a CSR with CN equal to name, then the extension text written
    // to name.ext by printf, which turns the \n escapes into newlines, then the CSR signed by the
    // CA. It yields false at the first command that fails.
    auto leaf = [&](const std::string& name, const std::string& ext, const std::string& key) {
        return runQuiet("openssl req" + key + "-keyout " + f((name + ".key").c_str()) + " -out " +
                        f((name + ".csr").c_str()) + " -subj /CN=" + name) &&
               runQuiet("printf '" + ext + "' > " + f((name + ".ext").c_str())) &&
               runQuiet("openssl x509 -req -days 2 -in " + f((name + ".csr").c_str()) + " -CA " + p.caCert +
                        " -CAkey " + p.caKey + " -CAcreateserial -out " + f((name + ".pem").c_str()) +
                        " -extfile " + f((name + ".ext").c_str()));
    };
    // The && chain runs in order and stops at the first failure. The CA must exist before any leaf
    // is signed with it.
    p.ok = runQuiet("openssl req -x509" + ec + "-days 2 -keyout " + p.caKey + " -out " + p.caCert +
                    " -subj /CN=vg-test-ca") &&
           leaf("server", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n", ec) &&
           leaf("client", "extendedKeyUsage=clientAuth\\n", ec) &&
           leaf("rsaserver", "subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n", " -newkey rsa:2048 -nodes ");
    // These are set whether or not the chain above succeeded.
    p.rsaServerCert = f("rsaserver.pem"), p.rsaServerKey = f("rsaserver.key");
    return p;
}

inline void removePki(const TestPki& p) {
    std::error_code ec;
    // The error_code overload reports a failure in ec instead of throwing.
    if (!p.dir.empty()) std::filesystem::remove_all(p.dir, ec);
}

}  // namespace vgtest
