// Test certificates: a certificate authority, a server certificate for 127.0.0.1 and a
// client certificate signed by it, made with OpenSSL for each test run.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace tarvo::testing {

// A certificate authority, a server certificate for 127.0.0.1 and a client certificate,
// written as PEM files (NAME.pem, NAME.key) into a scratch directory.
class TestPki {
 public:
  TestPki() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    X509* ca = MakeCert("test-ca", ca_key, nullptr, ca_key, "critical,CA:TRUE", nullptr);
    Write(ca, ca_key, "ca");
    for (const char* who : {"server", "client"}) {
      EVP_PKEY* key = EVP_EC_gen("P-256");
      X509* cert = MakeCert(who, key, ca, ca_key, "CA:FALSE",
                            std::string(who) == "server" ? "IP:127.0.0.1" : nullptr);
      Write(cert, key, who);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  std::string cert(const std::string& who) const { return dir_ / (who + ".pem"); }
  std::string key(const std::string& who) const { return dir_ / (who + ".key"); }

 private:
  // With no issuer, the certificate serves as its own issuer, as the self-signed CA does.
  static void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                        const char* constraints, const char* san) {
    // A shared static counter gives serials 1, 2 and 3 to the first TestPki's CA, server and
    // client; a second TestPki continues from 4, so serials do not repeat within a process.
    static long serial = 1;
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Validity runs from an hour before now to a day after, so a small clock difference cannot
    // make a fresh certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
    AddExt(cert, issuer, NID_basic_constraints, constraints);
    if (san) AddExt(cert, issuer, NID_subject_alt_name, san);
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }
  void Write(X509* cert, EVP_PKEY* key, const std::string& who) const {
    FILE* f = std::fopen(this->cert(who).c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen(this->key(who).c_str(), "w");
    // The key is written unencrypted, so it loads without a passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  // The files go into a fresh directory with the prefix "tls", removed together with the object.
  TempDir dir_{"tls"};
};

}  // namespace tarvo::testing
