#include "devsite/tls.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace devsite {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// EVP_EC_gen returns null on failure; the caller checks both keys before using either.
Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// Appends one extension written in OpenSSL's config syntax; false when the value cannot be parsed
// or added. The context needs the issuer for values such as keyid:always, which read the signer's
// subject key identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext adds a copy, so the local extension is freed whether or not adding succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subjectKey` named `cn`, signed by `issuerKey` as
// `issuer` (itself when null).
Cert NewCert(const char* cn, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert cert(X509_new(), X509_free);
  if (!cert) return cert;
  // The version value 2 means X.509 v3, which is needed for the extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive when it is read as a DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The certificate is valid from an hour ago, which absorbs small clock differences, until a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate signs itself, so its own subject becomes both the issuer name
  // and the extension context's signer.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    // The authority gets the CA constraint, certificate-signing usage and a hashed subject key
    // identifier, which the server certificate's keyid:always reads.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // A failed extension or signature resets the pointer, so callers only test for null.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) cert.reset();
  return cert;
}

}  // namespace

base::Result<TestCertificates> MakeTestCertificates() {
  Key caKey = NewKey();
  Key key = NewKey();
  if (!caKey || !key) return base::Fail("tls: cannot make keys");
  Cert ca = NewCert("Kestrel devsite test CA", caKey.get(), nullptr, caKey.get(), true);
  if (!ca) return base::Fail("tls: cannot make the test authority");
  Cert cert = NewCert("127.0.0.1", key.get(), ca.get(), caKey.get(), false);
  if (!cert) return base::Fail("tls: cannot make the server certificate");
  // The data pointer refers into the memory BIO's buffer, so it is copied into caPem before
  // BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  TestCertificates out;
  out.caPem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  out.cert = std::move(cert);
  out.key = std::move(key);
  return out;
}

}  // namespace devsite
