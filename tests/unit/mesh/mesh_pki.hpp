// A throw-away CA and leaf certificates with chosen names and usages for mesh tests, made
// with the openssl command in a fresh temporary directory.
#pragma once

#include <string>

#include "core/config.hpp"
#include "support/subprocess.hpp"

namespace vgtest {

class MeshPki {
public:
    MeshPki() {
        ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " +
                  dir_ / "ca.key" + " -out " + dir_ / "ca.pem" + " -subj /CN=vg-mesh-test-ca");
        vgtest::spit(dir_ / "empty.pem", "no certificates here\n");
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& n) const { return dir_ / n; }

    // ext: lines for the certificate's extension file, e.g. "subjectAltName=IP:198.51.100.2".
    bool leaf(const std::string& name, const std::string& ext) {
        vgtest::spit(dir_ / (name + ".ext"), ext);
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_ / (name + ".key") +
                   " -out " + dir_ / (name + ".csr") + " -subj /CN=" + name) &&
               run("openssl x509 -req -days 2 -in " + dir_ / (name + ".csr") + " -CA " + dir_ / "ca.pem" + " -CAkey " +
                   dir_ / "ca.key" + " -CAcreateserial -out " + dir_ / (name + ".pem") + " -extfile " +
                   dir_ / (name + ".ext"));
    }

    vg::Config meshConfig(const std::string& leafName) const {
        vg::Config c;
        c.mesh.tls = {path(leafName + ".pem"), path(leafName + ".key"), path("ca.pem"), path("ca.pem")};
        return c;
    }

private:
    static bool run(const std::string& cmd) { return vgtest::succeeds(cmd); }
    vgtest::TempDir dir_;
    bool ok_ = false;
};


}  // namespace vgtest
