// A self-signed certificate and its key, made for a test in a directory of
// its own. The certificate carries the host name (subject and alternative
// name) and may act as its own authority, so a client can be told to trust it.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

struct TestCert {
  std::string cert_file;    // PEM certificate
  std::string key_file;     // PEM key, mode 0600
  std::string fingerprint;  // SHA-256 of the certificate, upper-case hex pairs with colons
};

namespace tls_cert_internal {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

inline bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), X509_EXTENSION_free);
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

}  // namespace tls_cert_internal

// Writes `stem`.crt and `stem`.key into `dir` (which must exist) for `host`
// (a DNS name, or an IPv4 address). Returns empty paths on failure.
inline TestCert MakeTestCert(const std::string& dir, const std::string& host,
                             const std::string& stem = "server") {
  using namespace tls_cert_internal;
  TestCert out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return out;
  X509_set_version(x.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400L * 30);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  bool is_ip = host.find_first_not_of("0123456789.") == std::string::npos;
  std::string san = (is_ip ? "IP:" : "DNS:") + host;
  if (!AddExt(x.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExt(x.get(), NID_subject_alt_name, san.c_str()) ||
      !AddExt(x.get(), NID_subject_key_identifier, "hash"))
    return out;
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return out;

  std::string cert_file = dir + "/" + stem + ".crt";
  std::string key_file = dir + "/" + stem + ".key";
  {
    std::unique_ptr<FILE, FileCloser> f(fopen(cert_file.c_str(), "w"));
    if (!f || PEM_write_X509(f.get(), x.get()) != 1) return out;
  }
  {
    // Created 0600: there is no moment in which others may read the key.
    int fd = open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return out;
    fchmod(fd, 0600);
    std::unique_ptr<FILE, FileCloser> f(fdopen(fd, "w"));
    if (!f) {
      close(fd);
      return out;
    }
    if (PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return out;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(x.get(), EVP_sha256(), md, &len) != 1) return out;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < len; ++i) {
    if (i) out.fingerprint += ':';
    out.fingerprint += kHex[md[i] >> 4];
    out.fingerprint += kHex[md[i] & 15];
  }
  out.cert_file = cert_file;
  out.key_file = key_file;
  return out;
}
