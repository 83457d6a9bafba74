/*
 * Runs the openssl command line in a fresh temporary folder and leaves keys, certificates, CRLs
 * and bundles there as files. All of it happens in the constructor, on the first call of Get():
 * config files first, then keys, roots, signed certificates, CRLs and bundles, so the order of the
 * steps matters because later ones read what earlier ones wrote. Tests then fetch a file by name,
 * as a path or as its bytes. The folder goes away when the one instance is destroyed at normal
 * process exit.
 */
#pragma once

// Test certificates made once per test binary with the openssl command line in a temporary folder: a root,
// an intermediate, a leaf for "localhost" and 127.0.0.1 (with its chain), a client certificate, a leaf of an
// unknown root, an expired leaf (made under faketime), CRLs of the intermediate with and without the leaf,
// and PKCS #12 and PEM bundles. EC P-256 keys keep it quick.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin_test {

class TestCerts {
public:
    // The password of the PKCS #12 files and of the encrypted PEM key; kUtf8Password is "pässwörd €".
    static constexpr const char* kPassword = "secret";
    // The ä is one code point (C3 A4), while the ö is a plain o followed by the combining
    // diaeresis (CC 88). Retyping the literal in an editor that normalises text would give
    // different bytes and so a different password.
    static constexpr const char* kUtf8Password = "p\xC3\xA4sswo\xCC\x88rd \xE2\x82\xAC";

    static const TestCerts& Get() {
        // If the constructor throws, the static stays uninitialised and the next call starts over
        // in a new folder.
        static TestCerts certs;
        return certs;
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // A file that cannot be opened gives an empty string, not an error, so a misspelt name shows
    // up only in what the test does with the bytes.
    std::string Read(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    const std::string& Dir() const { return dir_; }

private:
    TestCerts() {
        // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tavrin-certs-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        Write("ext_ca.cnf",
              "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
        Write("ext_leaf.cnf",
              "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
              "extendedKeyUsage=serverAuth,clientAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier="
              "keyid\n");
        Write("ext_client.cnf",
              "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\nsubjectKeyIdentifier=hash\n"
              "authorityKeyIdentifier=keyid\n");
        Write("ext_codesign.cnf",
              "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\nextendedKeyUsage=codeSigning\n");
        // Makes the intermediate the issuer for the "openssl ca" calls below, which are used for
        // CRLs only; the certificates are signed through Sign.
        Write("ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + dir_ + "/index.txt\ncrlnumber=" + dir_ +
                            "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\ncertificate=" + dir_ +
                            "/int.pem\nprivate_key=" + dir_ + "/int.key\n");
        // "openssl ca" wants its database to exist already; empty means that nothing has been
        // revoked yet.
        Write("index.txt", "");
        Write("crlnumber", "01\n");
        const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
        Run(key + "ca.key && " + key + "int.key && " + key + "leaf.key && " + key + "client.key && " + key +
            "other.key && " + key + "otherleaf.key && " + key + "old.key && " + key + "usage.key");
        Run("openssl req -x509 -new -key ca.key -subj '/CN=Tavrin Test Root' -days 3650 -out ca.pem");
        Run("openssl req -x509 -new -key other.key -subj '/CN=Unknown Root' -days 3650 -out other.pem");
        Sign("int", "/CN=Tavrin Test Intermediate", "ca", "ext_ca.cnf", 2, "-days 3650");
        Sign("leaf", "/CN=localhost", "int", "ext_leaf.cnf", 3, "-days 365");
        Sign("client", "/CN=Tavrin Test Client", "ca", "ext_client.cnf", 4, "-days 365");
        Sign("otherleaf", "/CN=localhost", "other", "ext_leaf.cnf", 5, "-days 365");
        // Chains to the root like the leaf does, but its extended key usage allows code signing
        // only, so it fails for its purpose and not for its issuer.
        Sign("usage", "/CN=localhost", "int", "ext_codesign.cnf", 7, "-days 365");
        // Valid for 30 days from a past date.
        Run("openssl req -new -key old.key -subj /CN=localhost -out old.csr && faketime '2020-01-01 "
            "00:00:00' "
            "openssl x509 -req -in old.csr -CA int.pem -CAkey int.key -set_serial 6 -days 30 -extfile "
            "ext_leaf.cnf -out old.pem");
        Run("cat leaf.pem int.pem > leaf_chain.pem && cat otherleaf.pem other.pem > otherleaf_chain.pem && "
            "cat old.pem int.pem > old_chain.pem && cat usage.pem int.pem > usage_chain.pem");
        // The order makes the difference between the two CRLs: clean.crl is written while
        // index.txt is still empty, then -revoke records the leaf there, and revoked.crl lists it.
        Run("openssl ca -config ca.cnf -gencrl -out clean.crl 2>/dev/null && openssl ca -config ca.cnf "
            "-revoke "
            "leaf.pem 2>/dev/null && openssl ca -config ca.cnf -gencrl -out revoked.crl 2>/dev/null");
        // Bundles: the CA first in the PKCS #12 input, the key-matching leaf somewhere behind it.
        Run("cat ca.pem leaf.pem int.pem > ca_first.pem && openssl pkcs12 -export -inkey leaf.key -in "
            "ca_first.pem "
            "-out leaf.p12 -passout pass:" +
            std::string(kPassword));
        // This password contains a space, so it needs the shell quotes that the plain one does
        // without.
        Run("openssl pkcs12 -export -inkey leaf.key -in leaf_chain.pem -out leaf_utf8.p12 -passout 'pass:" +
            std::string(kUtf8Password) + "'");
        Run("openssl pkcs12 -export -inkey client.key -in client.pem -out client.p12 -passout pass:");
        Run("openssl pkcs12 -export -nokeys -in leaf.pem -out nokey.p12 -passout pass:" +
            std::string(kPassword));
        Run("openssl pkey -in leaf.key -aes256 -passout pass:" + std::string(kPassword) +
            " -out leaf_enc.key && cat leaf.pem leaf_enc.key int.pem > leaf_bundle.pem");
        // leaf_nochain.pem leaves out the intermediate that leaf_plain.pem carries, so a peer that
        // knows only the root cannot build the chain from it.
        Run("cat otherleaf.key otherleaf_chain.pem > otherleaf_bundle.pem && cat old.key old_chain.pem > "
            "old_bundle.pem && cat leaf.key leaf.pem > leaf_nochain.pem && cat usage.key usage_chain.pem > "
            "usage_bundle.pem && cat leaf.key leaf_chain.pem > leaf_plain.pem");
    }

    // Unchecked, because an exception leaving a destructor would end the process.
    ~TestCerts() { Run("rm -rf '" + dir_ + "'", false); }

    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a command reads it.
        std::ofstream(Path(name), std::ios::binary) << text;
    }

    // Makes name.csr from name.key, then name.pem signed with issuer.key; both keys and issuer.pem
    // must exist by then. The extensions come from the ext file, not from the request.
    // Sign("leaf", "/CN=localhost", "int", ...) thus needs int.pem, which is why the intermediate
    // is signed first.
    void Sign(const std::string& name, const std::string& subject, const std::string& issuer,
              const std::string& ext, int serial, const std::string& days) const {
        Run("openssl req -new -key " + name + ".key -subj '" + subject + "' -out " + name +
            ".csr && openssl x509 " + "-req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
            ".key -set_serial " + std::to_string(serial) + " " + days + " -extfile " + ext + " -out " + name +
            ".pem 2>/dev/null");
    }

    void Run(const std::string& command, bool check = true) const {
        // The cd lets commands use bare file names, and the braces put the output of a whole &&
        // list under one redirect. The first command that fails in such a list decides the status
        // checked below.
        std::string full = "cd '" + dir_ + "' && { " + command + " ; } >/dev/null";
        int rc = std::system(full.c_str());
        if (check && rc != 0) throw std::runtime_error("certificate set-up failed: " + command);
    }

    std::string dir_;
};

}  // namespace tavrin_test
