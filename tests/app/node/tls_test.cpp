// wss:// against a local TLS server whose certificate the test makes: refused while the
// certificate is not trusted or names another host, accepted once the test trusts it.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "tests/app/node/client_harness.hpp"

namespace qv::test {
namespace {

// Certificate and matching private key as PEM text, ready for the server context and the roots
// file.
struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory and the text has no terminating zero. It is copied
  // by length, and this must happen before the BIO is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// A self-signed P-256 certificate whose subject alternative names are `san`
// (for example "IP:127.0.0.1").
TestCert make_cert(const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions such as
  // the subject alternative name.
  X509_set_version(cert, 2);
  // The mask leaves 0 to 127, so the serial number lies between 1 and 128 and is positive; a
  // random byte of 0xff gives 128.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1 + (crypto::random_array<1>()[0] & 0x7f));
  // Valid from an hour ago until an hour from now, so validity dates do not decide any of the
  // cases.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quorvel test node"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed and its own root.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  // X509_add_ext stores a copy, so the extension is still owned here and is freed next.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());

  TestCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert_pem = bio_text(bio);
  BIO_free(bio);
  // A fresh BIO, so that the key text does not follow the certificate in the same buffer.
  bio = BIO_new(BIO_s_mem());
  // No cipher is passed, so the key is written unencrypted and the server context can load it
  // without a password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(bio);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::shared_ptr<asio::ssl::context> server_context(const TestCert& c) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(c.cert_pem));
  ctx->use_private_key(asio::buffer(c.key_pem), asio::ssl::context::pem);
  return ctx;
}

// Adds the certificate to what this process trusts, the way an administrator would: through
// the file that OpenSSL reads its roots from; restores the previous setting when released.
class TrustedFor {
 public:
  explicit TrustedFor(const std::string& cert_pem) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-tls-" + std::to_string(::getpid()) + "-" + hex_encode(crypto::random_array<6>()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable points to it.
    std::ofstream(dir_ / "roots.pem") << cert_pem;
    // Copied into a string because the setenv below may invalidate the pointer. An empty old_
    // means that the variable was not set, and the destructor then unsets it.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", (dir_ / "roots.pem").c_str(), 1);
  }
  ~TrustedFor() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

TEST(RelayTls, CertificateMustBeTrustedAndNameTheHost) {
  struct Case {
    const char* name;
    std::string san;
    bool trusted;
    std::string host;
    bool connects;
  };
  const Case cases[] = {
      {"untrusted", "IP:127.0.0.1", false, "127.0.0.1", false},
      {"trusted, names the address", "IP:127.0.0.1", true, "127.0.0.1", true},
      {"trusted, names the host", "DNS:localhost", true, "localhost", true},
      {"trusted, names another host", "DNS:node.example.test", true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCert cert = make_cert(c.san);
    // Lives for one row and is set before the connect, so each row starts from the original trust
    // setting.
    std::optional<TrustedFor> trust;
    if (c.trusted) trust.emplace(cert.cert_pem);
    Seen seen;
    Runtime rt;
    FakeNode node(
        [](FakePeer& p) {
          p.greet("0123456789abcdef");
          p.until_closed();
        },
        server_context(cert));
    const std::string url = "wss://" + c.host + ":" + std::to_string(node.port());
    // The expected fingerprint equals what the node sends, so a refusal in this table comes from
    // the certificate and not from the fingerprint check.
    auto result = rt.run(connect_to(rt, url, "0123456789abcdef", seen));
    ASSERT_TRUE(result);
    if (c.connects) {
      ASSERT_TRUE(result->ok()) << result->error();
      EXPECT_EQ(result->value().node_fp, "0123456789abcdef");
      result->value().close();
    } else {
      ASSERT_FALSE(result->ok());
      EXPECT_TRUE(result->error().starts_with("无法连接节点：")) << result->error();
      // An unknown root and a wrong host name both have to surface as a failed verification, not
      // as some other connection error.
      EXPECT_NE(result->error().find("certificate verify failed"), std::string::npos) << result->error();
    }
  }
}

}  // namespace
}  // namespace qv::test
