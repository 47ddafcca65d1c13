/*
 * Creates a throw-away certificate authority and server certificates from it with GnuTLS. The
 * constructor makes a self-signed ECDSA P-256 CA and writes its PEM to ca.pem in the folder.
 * issue() then makes a fresh key and leaf certificate signed by that CA and writes the key plus a
 * chain file. The CA key, certificate and PEM stay in Keys for the object's lifetime. Every GnuTLS
 * failure becomes a std::runtime_error.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "quic_server.hpp"

namespace ladderline::peers {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// export2 allocates the output with GnuTLS, so it is copied into a string and then freed with
// gnutls_free.
std::string export_pem(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string export_pem(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// Truncates any existing file. The stream state is checked after writing, so a failure to open or
// to write both throw.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

gnutls_x509_privkey_t new_key() {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

// Sets the fields shared by CA and leaf certificates: X.509 v3, a 16-byte random serial, a subject
// CN, the public key, and a subject key ID derived from that key.
gnutls_x509_crt_t new_certificate(gnutls_x509_privkey_t key, const std::string& cn) {
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "certificate init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  std::array<unsigned char, 16> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
  // Clearing the top bit keeps the DER-encoded serial positive, as X.509 requires.
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  const auto now = std::time(nullptr);
  // Validity runs from one hour before now to two days after.
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 2 * 86400), "expiration");
  check(gnutls_x509_crt_set_dn(crt, ("CN=" + cn).c_str(), nullptr), "subject");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  std::array<unsigned char, 64> id{};
  std::size_t id_size = id.size();
  check(gnutls_x509_crt_get_key_id(crt, 0, id.data(), &id_size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, id.data(), id_size), "subject key id");
  return crt;
}

}  // namespace

// Owns the CA handles. The destructor frees only the handles that were set, which also covers a
// constructor that throws partway through.
struct TestCa::Keys {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::string pem;
  ~Keys() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

TestCa::TestCa(std::filesystem::path dir, std::string common_name)
    : dir_(std::move(dir)), keys_(std::make_unique<Keys>()) {
  std::filesystem::create_directories(dir_);
  keys_->key = new_key();
  keys_->crt = new_certificate(keys_->key, common_name);
  // Marks the certificate as a CA; -1 leaves the path length unconstrained. Key usage then allows
  // signing certificates and CRLs.
  check(gnutls_x509_crt_set_basic_constraints(keys_->crt, 1, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(keys_->crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "key usage");
  // Passing the certificate as its own issuer makes it self-signed.
  check(gnutls_x509_crt_sign2(keys_->crt, keys_->crt, keys_->key, GNUTLS_DIG_SHA256, 0), "self-sign");
  keys_->pem = export_pem(keys_->crt);
  ca_file_ = (dir_ / "ca.pem").string();
  write_file(ca_file_, keys_->pem);
}

TestCa::~TestCa() = default;

// The CN is the first name, or the stem when names is empty. The Free guard frees the new key and
// certificate on every exit, including a throw.
TestCertificate TestCa::issue(const std::string& stem, const std::vector<std::string>& names) const {
  gnutls_x509_privkey_t key = new_key();
  gnutls_x509_crt_t crt = new_certificate(key, names.empty() ? stem : names.front());
  struct Free {
    gnutls_x509_privkey_t k;
    gnutls_x509_crt_t c;
    ~Free() {
      gnutls_x509_crt_deinit(c);
      gnutls_x509_privkey_deinit(k);
    }
  } free_later{key, crt};
  check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "key purpose");
  for (const auto& name : names) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(name, ec);
    if (!ec && ip.is_v4()) {
      const auto bytes = ip.to_v4().to_bytes();
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes.data(), bytes.size(),
                                                 GNUTLS_FSAN_APPEND),
            "SAN");
    } else if (!ec) {
      const auto bytes = ip.to_v6().to_bytes();
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes.data(), bytes.size(),
                                                 GNUTLS_FSAN_APPEND),
            "SAN");
    } else {
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                 static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
            "SAN");
    }
  }
  std::array<unsigned char, 64> id{};
  std::size_t id_size = id.size();
  // Copying the CA's subject key ID into the authority key ID lets verifiers link the leaf to this
  // CA.
  check(gnutls_x509_crt_get_subject_key_id(keys_->crt, id.data(), &id_size, nullptr), "CA key id");
  check(gnutls_x509_crt_set_authority_key_id(crt, id.data(), id_size), "authority key id");
  check(gnutls_x509_crt_sign2(crt, keys_->crt, keys_->key, GNUTLS_DIG_SHA256, 0), "sign");

  TestCertificate out;
  out.cert_file = (dir_ / (stem + ".pem")).string();
  out.key_file = (dir_ / (stem + ".key")).string();
  // The chain file holds the leaf first and then the CA. Reusing a stem overwrites the earlier
  // files.
  write_file(out.cert_file, export_pem(crt) + keys_->pem);
  write_file(out.key_file, export_pem(key));
  return out;
}

}  // namespace ladderline::peers
