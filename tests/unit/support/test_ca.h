#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A test certificate authority made at run time with the openssl command line, in a fresh
// folder that goes when the object does. Nothing of it is committed; the engine trusts it only
// through SSL_CERT_FILE.
class TestCa {
public:
    struct Issued {
        std::string cert;  // chain file: the leaf certificate
        std::string key;
    };

    // name: the CA's common name and the stem of its files.
    explicit TestCa(const std::string& name = "quorcore-test-ca") {
        char pattern[] = "/tmp/quorcore-ca-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot make the CA folder");
        dir_ = pattern;
        cert_ = (dir_ / "ca.pem").string();
        key_ = (dir_ / "ca.key").string();
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + key_ +
            " -out " + cert_);
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::string& cert() const { return cert_; }
    const std::filesystem::path& dir() const { return dir_; }

    // A server certificate signed by this CA for the DNS name dns.
    Issued issue(const std::string& stem, const std::string& dns) const {
        const std::string key = (dir_ / (stem + ".key")).string(), csr = (dir_ / (stem + ".csr")).string(),
                          cert = (dir_ / (stem + ".pem")).string(), ext = (dir_ / (stem + ".ext")).string();
        std::ofstream(ext) << "subjectAltName=DNS:" << dns
                           << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + dns + " -keyout " + key +
            " -out " + csr);
        run("openssl x509 -req -days 2 -in " + csr + " -CA " + cert_ + " -CAkey " + key_ + " -CAcreateserial -extfile " +
            ext + " -out " + cert);
        return {cert, key};
    }

private:
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("openssl failed: " + command);
    }
    std::filesystem::path dir_;
    std::string cert_, key_;
};
