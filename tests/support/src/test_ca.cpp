/*
 * Builds certificates for TLS tests by running the openssl tool inside the TestCa's temporary
 * directory: two self-signed CAs, a localhost/loopback server leaf, a leaf with a non-matching
 * name, and a localhost leaf signed by the second CA. ScopedCertFile points SSL_CERT_FILE at a
 * file and, on destruction, restores or unsets it.
 */
#include "zelvatro/test/test_ca.hpp"

#include <cstdlib>
#include <stdexcept>

namespace zelvatro::test {

namespace {

void sh(const std::string& cmd) {
    // Output is discarded, so the failing command text in the exception is the only clue.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("TestCa: command failed: " + cmd);
}

void make_ca(const std::string& dir, const std::string& name) {
    sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + dir + "/" + name +
       ".key -out " + dir + "/" + name + ".pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

// The named CA's .pem and .key must already exist in dir, so make_ca runs first.
void make_leaf(const std::string& dir, const std::string& ca, const std::string& name, const std::string& san) {
    std::string d = dir + "/";
    write_file(d + name + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                  "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
    sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + name + ".key -out " + d + name + ".csr");
    sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca + ".key -CAcreateserial -days 2 -out " +
       d + name + ".pem -extfile " + d + name + ".ext");
}

}  // namespace

TestCa::TestCa() {
    const std::string& d = dir_.path();
    make_ca(d, "ca");
    make_ca(d, "rogueca");
    // IP:::1 is the IPv6 loopback address.
    make_leaf(d, "ca", "server", "DNS:localhost,IP:127.0.0.1,IP:::1");
    make_leaf(d, "ca", "wrong", "DNS:wrong.example");
    make_leaf(d, "rogueca", "rogue", "DNS:localhost,IP:127.0.0.1,IP:::1");
}

ScopedCertFile::ScopedCertFile(const std::string& path) {
    // Remembering whether the variable existed lets the destructor tell an empty value from none.
    if (const char* v = std::getenv("SSL_CERT_FILE")) {
        had_ = true;
        old_ = v;
    }
    setenv("SSL_CERT_FILE", path.c_str(), 1);
}

ScopedCertFile::~ScopedCertFile() {
    if (had_)
        setenv("SSL_CERT_FILE", old_.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

}  // namespace zelvatro::test
