/*
 * Makes a throwaway certificate authority in memory and issues server and client certificates from
 * it as PEM text. Each certificate takes the same path: a new key, makeCert() for the names and
 * dates, addExt() for the extensions, then sign(), which must come last because the signature
 * covers everything before it. The OpenSSL objects of the authority live in Impl, since its key
 * and certificate are needed for each later issue.
 */
#include "support/tls_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quillfen::testing {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Turns a failed OpenSSL call into an exception that names the step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

KeyPtr newKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key generation");
  return k;
}

// The memory BIO owns the bytes, so they are copied out before it is freed. No cipher is passed,
// so the key is written unencrypted.
std::string keyToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string certToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(b, c) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The context gives OpenSSL both certificates, from which values such as "hash" and "keyid" are
// computed; the subject's public key must therefore be set already. X509_add_ext stores a copy, so
// the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An unsigned certificate for `key` with the given subject, issued by `issuer` (itself when
// null), valid from an hour ago for ten years.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, const std::vector<std::string>& orgs,
                 X509* issuer) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit of the random serial: 0xc3 becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Each organization becomes an entry of its own, in the given order and ahead of the common
  // name.
  for (const auto& o : orgs) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Copies the issuer's subject; with no issuer the certificate names itself, as a root does.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  check(X509_sign(cert, key, EVP_sha256()) > 0, "certificate signing");
}

}  // namespace

struct TestCA::Impl {
  KeyPtr key;
  CertPtr cert;
};

TestCA::TestCA(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = makeCert(impl_->key.get(), commonName, {}, nullptr);
  X509* c = impl_->cert.get();
  addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  // Needed by the certificates issued later, whose authority key identifier is taken from this
  // one.
  addExt(c, c, NID_subject_key_identifier, "hash");
  sign(c, impl_->key.get());
  certPEM_ = certToPEM(c);
  keyPEM_ = keyToPEM(impl_->key.get());
}

TestCA::~TestCA() = default;

PemPair TestCA::issueServer(const std::string& commonName,
                            const std::vector<std::string>& names) const {
  KeyPtr key = newKey();
  X509* ca = impl_->cert.get();
  CertPtr cert = makeCert(key.get(), commonName, {}, ca);
  addExt(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  // "always" makes this step fail if the issuer has no key identifier to copy.
  addExt(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (isIP(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) addExt(cert.get(), ca, NID_subject_alt_name, san);
  sign(cert.get(), impl_->key.get());
  return {certToPEM(cert.get()), keyToPEM(key.get())};
}

// Follows issueServer() but puts the organizations in the subject, allows client authentication
// only and adds no alternative names.
PemPair TestCA::issueClient(const std::string& commonName,
                            const std::vector<std::string>& organizations) const {
  KeyPtr key = newKey();
  X509* ca = impl_->cert.get();
  CertPtr cert = makeCert(key.get(), commonName, organizations, ca);
  addExt(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert.get(), ca, NID_ext_key_usage, "clientAuth");
  addExt(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  sign(cert.get(), impl_->key.get());
  return {certToPEM(cert.get()), keyToPEM(key.get())};
}

}  // namespace quillfen::testing
