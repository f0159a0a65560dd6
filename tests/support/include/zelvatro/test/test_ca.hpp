#pragma once
// A throwaway certificate authority made with the openssl command, for TLS tests.

#include <string>

#include "zelvatro/test/temp_dir.hpp"

namespace zelvatro::test {

class TestCa {
public:
    // Makes ca.pem, a server certificate for localhost/127.0.0.1/::1 (server.pem, server.key), one
    // for the name wrong.example only (wrong.pem, wrong.key) and a second, unrelated CA's
    // certificate for localhost (rogue.pem, rogue.key).
    TestCa();
    const std::string& dir() const noexcept { return dir_.path(); }
    std::string ca_file() const { return dir_.file("ca.pem"); }
    std::string server_cert() const { return dir_.file("server.pem"); }
    std::string server_key() const { return dir_.file("server.key"); }
    std::string wrong_name_cert() const { return dir_.file("wrong.pem"); }
    std::string wrong_name_key() const { return dir_.file("wrong.key"); }
    std::string rogue_cert() const { return dir_.file("rogue.pem"); }
    std::string rogue_key() const { return dir_.file("rogue.key"); }

private:
    TempDir dir_;
};

// Sets SSL_CERT_FILE for the lifetime of the object and restores the previous value.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& path);
    ~ScopedCertFile();
    ScopedCertFile(const ScopedCertFile&) = delete;
    ScopedCertFile& operator=(const ScopedCertFile&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace zelvatro::test
