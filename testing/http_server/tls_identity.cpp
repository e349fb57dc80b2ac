/*
 * Builds a P-256 key and a certificate signed with that same key, and returns both as PEM text.
 * The certificate is filled in field by field, signed once complete, then written through memory
 * buffers into strings. A failing step that goes through the shared check panics with the step's
 * name, so callers get no error value to handle.
 */
#include "testing/http_server/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "support/base/panic.h"

namespace test_http {

namespace {

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its own matching release call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void require(bool ok, const char* step) {
  if (!ok) support::panic(std::string("test TLS identity: ") + step + " failed");
}

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  // X509_add_ext stores a copy (-1 appends it), so the extension made here still has to be freed.
  require(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating NUL; the string copies
  // by size and so outlives the BIO.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TlsIdentity TlsIdentity::self_signed(const std::string& names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  require(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  require(X509_set_version(cert.get(), 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  // An hour of slack either side: the test machine's clock is not the point.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now: 7 * 24 * 3600 = 604800 seconds, so with the hour before it the certificate
  // is valid for 169 hours.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  // This pointer belongs to the certificate, so the entry added through it lands in the subject
  // directly and nothing is freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tolvane test"),
                                     -1, -1, 0) == 1,
          "subject");
  require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_subject_alt_name, names.c_str());
  // Signing comes after every field and extension, since the signature covers them all; X509_sign
  // returns the signature's size, hence the test for more than zero.
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  require(cert_bio && key_bio, "buffers");
  require(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return TlsIdentity{drain(cert_bio.get()), drain(key_bio.get())};
}

}  // namespace test_http
