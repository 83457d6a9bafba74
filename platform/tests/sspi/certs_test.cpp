// Certificate import and chain checks against certificates made by the openssl command line.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pal/errors.h"
#include "pal/sspi.h"
#include "sspi_pair.h"

namespace sspi_test {
namespace {

using tavrin_test::TestCerts;

// Decodes UTF-8 by hand for functions that take UTF-16. The lead byte alone gives the sequence
// length, so the input must be well formed. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives
// the single unit 00E9.
std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) {
            cp = c & 0x07, n = 4;
        } else if (c >= 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if (c >= 0xC0) {
            cp = c & 0x1F, n = 2;
        }
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        // Code points above FFFF need a surrogate pair. For 1F600 the offset is F600: its upper
        // bits, 3D, give D83D and its low ten bits, 200, give DE00.
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Copies the encoded bytes, so the result stays usable after the context is freed. Comparing these
// strings is how the tests tell certificates apart.
std::string Der(PCCERT_CONTEXT c) {
    return std::string(reinterpret_cast<char*>(c->pbCertEncoded), c->cbCertEncoded);
}

// Produces the same encoding through OpenSSL directly, as an independent value to compare an
// imported certificate with.
std::string DerOfPem(const std::string& file) {
    std::string pem = TestCerts::Get().Read(file);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Starting from null makes i2d_X509 allocate the buffer itself, so it has to be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// A PKCS #12 whose bags list the root first, then the leaf, then the intermediate; the key has no local id,
// so nothing but the key itself says which certificate it belongs to.
std::string CaFirstPkcs12() {
    const auto& certs = TestCerts::Get();
    STACK_OF(X509)* all = sk_X509_new_null();
    for (const char* f : {"ca.pem", "leaf.pem", "int.pem"}) {
        BIO* bio = BIO_new_file(certs.Path(f).c_str(), "r");
        sk_X509_push(all, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    }
    BIO* kbio = BIO_new_file(certs.Path("leaf.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr);
    BIO_free(kbio);
    // The certificate argument is null and the leaf goes in among the extra ones. That way
    // PKCS12_create has no certificate to tie the key to and writes no matching id.
    PKCS12* p12 = PKCS12_create(TestCerts::kPassword, nullptr, key, nullptr, all, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    // Frees the certificates together with the stack; PKCS12_create took no ownership of them.
    sk_X509_pop_free(all, X509_free);
    return out;
}

// Lists a store in its own order, which lets tests check the position of the leaf as well as its
// presence.
std::vector<std::string> StoreDers(HCERTSTORE store) {
    std::vector<std::string> out;
    PCCERT_CONTEXT c = nullptr;
    // Each find call frees the context passed in as the previous one, so nothing is left to
    // release when the loop ends with null.
    while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, c)) !=
           nullptr) {
        out.push_back(Der(c));
    }
    return out;
}

// A host that takes the first certificate of a store must get the one with the private key. The
// first blob puts the root in front, so copying the file's order would fail.
TEST(CertImport, KeyedCertificateFirstWhateverTheOrder) {
    std::u16string password = Utf16(TestCerts::kPassword);
    for (const std::string& blob : {CaFirstPkcs12(), TestCerts::Get().Read("leaf.p12")}) {
        Loaded l(blob, password.c_str());
        ASSERT_NE(l.cert, nullptr);
        EXPECT_EQ(Der(l.cert), DerOfPem("leaf.pem"));
        EXPECT_NE(l.cert->privateKey, nullptr);
        std::vector<std::string> ders = StoreDers(l.store);
        ASSERT_EQ(ders.size(), 3u);
        EXPECT_EQ(ders[0], DerOfPem("leaf.pem"));
        // Only the leaf's place is fixed; the root just has to be somewhere in the store.
        EXPECT_NE(std::find(ders.begin(), ders.end(), DerOfPem("ca.pem")), ders.end());
    }
}

// Goes through the accepted container and password forms and then the inputs that must give no
// store at all.
TEST(CertImport, PasswordsAndBundles) {
    const auto& certs = TestCerts::Get();
    std::u16string good = Utf16(TestCerts::kPassword);
    std::u16string bad = Utf16("not it");
    std::u16string utf8 = Utf16(TestCerts::kUtf8Password);

    Loaded wrong(certs.Read("leaf.p12"), bad.c_str());
    EXPECT_EQ(wrong.store, nullptr);
    EXPECT_EQ(GetLastError(), 86u);

    // The password contains non-ASCII text, so this passes only if the UTF-16 form is converted to
    // match what the file was made with.
    Loaded accented(certs.Read("leaf_utf8.p12"), utf8.c_str());
    ASSERT_NE(accented.cert, nullptr);
    EXPECT_EQ(Der(accented.cert), DerOfPem("leaf.pem"));

    Loaded emptyPassword(certs.Read("client.p12"), nullptr);
    EXPECT_NE(emptyPassword.cert, nullptr);

    Loaded pem(certs.Read("leaf_bundle.pem"), good.c_str());  // key encrypted with the password
    ASSERT_NE(pem.cert, nullptr);
    EXPECT_EQ(Der(pem.cert), DerOfPem("leaf.pem"));
    // Both certificates of the PEM bundle are kept, not just the leaf that matches the key.
    EXPECT_EQ(StoreDers(pem.store).size(), 2u);
    Loaded pemWrong(certs.Read("leaf_bundle.pem"), bad.c_str());
    EXPECT_EQ(pemWrong.store, nullptr);

    // Holding certificates is not enough: without a private key the whole import fails, and the
    // error tells this apart from a wrong password.
    for (const char* keyless : {"nokey.p12", "leaf_chain.pem"}) {
        Loaded none(certs.Read(keyless), good.c_str());
        EXPECT_EQ(none.store, nullptr) << keyless;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND)) << keyless;
    }
    Loaded garbage(std::string("not a certificate at all"), nullptr);
    EXPECT_EQ(garbage.store, nullptr);
}

// Contexts are reference counted, so one that was duplicated must keep its data after the store it
// came from is closed.
TEST(CertImport, ContextOutlivesItsClosedStore) {
    Loaded l = LoadPem("leaf_plain.pem");
    ASSERT_NE(l.cert, nullptr);
    PCCERT_CONTEXT kept = CertDuplicateCertificateContext(l.cert);
    std::string der = Der(l.cert);
    l = Loaded();  // the store is closed and the first reference freed
    // Reads both the encoded bytes and the parsed validity dates, since either could have belonged
    // to the store.
    EXPECT_EQ(Der(kept), der);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, kept->pCertInfo), 0);
    CertFreeCertificateContext(kept);
}

// What a host's verification does with the chain calls: time, chain, SSL policy, revocation.
HRESULT Verify(PCCERT_CONTEXT cert, const char* name, DWORD ignore) {
    // The call returns nonzero both before and after the validity period, and both are reported as
    // SEC_E_CERT_EXPIRED unless the date flag is set.
    if (CertVerifyTimeValidity(nullptr, cert->pCertInfo) != 0 &&
        (ignore & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) == 0) {
        return SEC_E_CERT_EXPIRED;
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store is offered as the extra source, so intermediates imported from
    // the same bundle can be used to build the chain.
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0x40000001, nullptr,
                                 &chain)) {
        return static_cast<HRESULT>(GetLastError());
    }
    std::u16string wide = Utf16(name);
    // Holds a pointer into wide, which therefore has to live until the policy call below is done.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof extra, AUTHTYPE_SERVER, ignore, wide.c_str()};
    CERT_CHAIN_POLICY_PARA policy{sizeof policy, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS, &extra};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    HRESULT result = 0;
    // A false return means that the check could not be made; a failed check returns true and
    // leaves its reason in status.dwError.
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        result = static_cast<HRESULT>(GetLastError());
    } else if (status.dwError != 0) {
        // Revocation comes last, and only if the leaf's chain element carries revocation
        // information and the caller has not masked it out. Unknown revocation was already
        // tolerated by the policy flags.
        result = static_cast<HRESULT>(status.dwError);
    } else if (chain->rgpChain[0]->rgpElement[0]->pRevocationInfo != nullptr && (ignore & 0x80) == 0) {
        void* contexts[1] = {const_cast<CERT_CONTEXT*>(chain->rgpChain[0]->rgpElement[0]->pCertContext)};
        CERT_REVOCATION_STATUS rs{sizeof rs, 0, 0, 0, 0, 0};
        if (!CertVerifyRevocation(X509_ASN_ENCODING, CERT_CONTEXT_REVOCATION_TYPE, 1, contexts,
                                  CERT_VERIFY_REV_CHAIN_FLAG, nullptr, &rs)) {
            result = static_cast<HRESULT>(rs.dwError);
        }
    }
    // Every path after the chain was obtained ends here, which is why the branches set result
    // instead of returning.
    CertFreeCertificateChain(chain);
    return result;
}

// One verification: the bundle to import, the host name to check, an optional revocation list, the
// checks to ignore and the expected result.
struct VerifyCase {
    const char* what;
    const char* bundle;
    const char* name;
    const char* crl;
    DWORD ignore;
    HRESULT expected;
};

// Most failures appear twice, once enforced and once with a flag that ignores them. The second row
// shows that the flag lifts exactly the problem the first one reports.
TEST(CertVerify, Table) {
    const auto& certs = TestCerts::Get();
    const VerifyCase cases[] = {
        {"trusted", "leaf_plain.pem", "localhost", "", 0, 0},
        {"trusted by address", "leaf_plain.pem", "127.0.0.1", "", 0, 0},
        {"address not in the names", "leaf_plain.pem", "127.0.0.2", "", 0, CERT_E_CN_NO_MATCH},
        {"unknown root", "otherleaf_bundle.pem", "localhost", "", 0, CERT_E_UNTRUSTEDROOT},
        {"unknown root ignored", "otherleaf_bundle.pem", "localhost", "", 0x100, 0},
        {"missing intermediate", "leaf_nochain.pem", "localhost", "", 0, CERT_E_CHAINING},
        {"expired", "old_bundle.pem", "localhost", "", 0, SEC_E_CERT_EXPIRED},
        {"expired ignored", "old_bundle.pem", "localhost", "", 0x2000, 0},
        {"wrong name", "leaf_plain.pem", "example.org", "", 0, CERT_E_CN_NO_MATCH},
        {"wrong name ignored", "leaf_plain.pem", "example.org", "", 0x1000, 0},
        {"wrong usage", "usage_bundle.pem", "localhost", "", 0, CERT_E_WRONG_USAGE},
        {"wrong usage ignored", "usage_bundle.pem", "localhost", "", 0x200, 0},
        {"revoked", "leaf_plain.pem", "localhost", "revoked.crl", 0, CRYPT_E_REVOKED},
        {"revoked ignored", "leaf_plain.pem", "localhost", "revoked.crl", 0x80, 0},
        {"CRL without the leaf", "leaf_plain.pem", "localhost", "clean.crl", 0, 0},
    };
    for (const VerifyCase& c : cases) {
        // The trust files are set again for each row, so a revocation list from one row does not
        // carry over to the next.
        pal::SetCertTrustFiles(certs.Path("ca.pem").c_str(),
                               c.crl[0] != '\0' ? certs.Path(c.crl).c_str() : nullptr);
        Loaded l = LoadPem(c.bundle);
        ASSERT_NE(l.cert, nullptr) << c.what;
        EXPECT_EQ(Verify(l.cert, c.name, c.ignore), c.expected) << c.what;
    }
    // The default trust paths know nothing of the test roots.
    pal::SetCertTrustFiles(nullptr, nullptr);
    // This bundle failed above against ca.pem as well; here the failure must come from the default
    // trust paths.
    Loaded l = LoadPem("otherleaf_bundle.pem");
    EXPECT_EQ(Verify(l.cert, "localhost", 0), CERT_E_UNTRUSTEDROOT);
}

// The trust store follows its file: a CA file written after a check is read at the next one.
TEST(CertVerify, TrustFileRereadWhenItChanges) {
    const auto& certs = TestCerts::Get();
    std::string file = certs.Path("changing_ca.pem");
    { std::ofstream(file) << certs.Read("ca.pem"); }
    // The stream above was closed at the end of its braces, so the file is complete before it is
    // used.
    pal::SetCertTrustFiles(file.c_str(), nullptr);
    Loaded l = LoadPem("otherleaf_bundle.pem");
    EXPECT_EQ(Verify(l.cert, "localhost", 0), CERT_E_UNTRUSTEDROOT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a file time that differs
    { std::ofstream(file) << certs.Read("other.pem"); }
    // The path was not set again and the certificate is the same, so success can only come from
    // reading the changed file.
    EXPECT_EQ(Verify(l.cert, "localhost", 0), 0);
    // The setting outlives the test, so the defaults are restored for whatever runs next in the
    // process.
    pal::SetCertTrustFiles(nullptr, nullptr);
}

}  // namespace
}  // namespace sspi_test
