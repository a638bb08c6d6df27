#include "certs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace studora::server {
namespace {

constexpr const char* cert_hosts[] = {"studora.example", "cdn.jsdelivr.net", "localhost"};
constexpr const char* alt_names = "DNS:studora.example,DNS:cdn.jsdelivr.net,DNS:localhost,IP:127.0.0.1";

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Holds an exclusive lock on a file for as long as it lives.
class FolderLock {
 public:
  // Waits until any other holder lets go. O_CLOEXEC keeps the descriptor out of executed programs,
  // which would otherwise prolong the lock.
  explicit FolderLock(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    // Closing the descriptor releases the lock. The file stays, so later starts lock the same one.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// nullopt means the file could not be opened; an empty file gives an empty string, which later
// parses to no certificate or key.
std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
Status write_text(const std::filesystem::path& file, const std::string& text, bool secret) {
  // The temporary file lies beside its target because a rename is atomic only within one
  // filesystem. Its fixed name relies on one writer at a time, which FolderLock provides.
  const auto temp = file.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return fail(temp + ": cannot be written");
  const char* data = text.data();
  std::size_t left = text.size();
  // A write may take only part of the data: if 600 of 1000 bytes go out, the next round starts at
  // byte 600 with 400 left.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) {
      ::close(fd);
      return fail(temp + ": cannot be written");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) return fail(file.string() + ": cannot be written: " + ec.message());
  return {};
}

// Copies the bytes, since the pointer leads into the BIO's own buffer and the callers free the BIO
// on return.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// With no cipher given, the key is stored unencrypted, so its file must be written with `secret`
// set.
std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

// Keeps the order of the text, so the front is the leaf of a chain and the back its last
// certificate. Reading stops at the first failure, normally the end of the text.
std::vector<Cert> parse_certs(const std::string& pem) {
  std::vector<Cert> certs;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  return certs;
}

Key parse_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Hashes the public key alone, so a certificate reissued with the same key keeps its hash. The 32
// digest bytes become 44 Base64 characters, and the buffer also has room for the terminating null.
std::string spki_hash(X509* cert) {
  // A null pointer makes OpenSSL allocate the output, which is then ours to free.
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (size <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(size), digest);
  OPENSSL_free(der);
  unsigned char base64[64] = {};
  const int length = EVP_EncodeBlock(base64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length));
}

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values refer to: "hash" reads the subject's public key and
  // "keyid" the issuer's key identifier, so both must be set beforehand.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long days) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Studora development"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// A certificate with 20 hours left fails, one with 30 passes. An unreadable date compares as 0 and
// so counts as not fresh.
bool fresh(X509* cert) {
  time_t tomorrow = time(nullptr) + 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0;
}

// The leaf still fits: signed by the CA, for every name, not about to expire, with its key.
bool leaf_fits(X509* leaf, X509* ca, EVP_PKEY* leaf_key) {
  if (!fresh(leaf) || !fresh(ca)) return false;
  if (X509_verify(leaf, X509_get0_pubkey(ca)) != 1) return false;
  if (X509_check_private_key(leaf, leaf_key) != 1) return false;
  for (const char* host : cert_hosts) {
    if (X509_check_host(leaf, host, 0, 0, nullptr) != 1) return false;
  }
  return X509_check_ip_asc(leaf, "127.0.0.1", 0) == 1;
}

TlsMaterial material(X509* leaf, X509* ca, EVP_PKEY* leaf_key, std::filesystem::path ca_file) {
  return TlsMaterial{cert_pem(leaf) + cert_pem(ca), key_pem(leaf_key), std::move(ca_file), spki_hash(ca),
                     spki_hash(leaf)};
}

}  // namespace

Result<TlsMaterial> dev_certificate(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": cannot be created: " + ec.message());
  FolderLock lock(dir / ".lock");
  if (!lock.ok()) return fail(dir.string() + ": cannot be locked");
  const auto ca_file = std::filesystem::absolute(dir / "ca.pem");
  const auto ca_key_file = dir / "ca-key.pem";
  const auto leaf_file = dir / "server.pem";
  const auto leaf_key_file = dir / "server-key.pem";

  Cert ca;
  Key ca_key;
  if (auto text = read_text(ca_file); text) {
    auto certs = parse_certs(*text);
    if (!certs.empty()) ca = std::move(certs.front());
  }
  if (auto text = read_text(ca_key_file); text) ca_key = parse_key(*text);
  // The CA's key is required even while the leaf is still good: losing ca-key.pem alone replaces
  // the CA, and clients must then trust the new one.
  if (!ca || !ca_key || !fresh(ca.get()) || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return fail("cannot make a key");
    ca = make_cert(ca_key.get(), "Studora development CA", nullptr, ca_key.get(), 3650);
    if (!ca) return fail("cannot make the CA certificate");
    // If the second write fails, the new key lies beside an old certificate or none; the check
    // above rejects that pair at the next start.
    if (auto s = write_text(ca_key_file, key_pem(ca_key.get()), true); !s) return std::unexpected(s.error());
    if (auto s = write_text(ca_file, cert_pem(ca.get()), false); !s) return std::unexpected(s.error());
  }

  Cert leaf;
  Key leaf_key;
  if (auto text = read_text(leaf_file); text) {
    auto certs = parse_certs(*text);
    if (!certs.empty()) leaf = std::move(certs.front());
  }
  if (auto text = read_text(leaf_key_file); text) leaf_key = parse_key(*text);
  if (leaf && leaf_key && leaf_fits(leaf.get(), ca.get(), leaf_key.get())) {
    return material(leaf.get(), ca.get(), leaf_key.get(), ca_file);
  }
  // Each new leaf gets a new key, so leaf_spki changes with it while ca_spki lasts as long as the
  // CA.
  leaf_key.reset(EVP_EC_gen("P-256"));
  if (!leaf_key) return fail("cannot make a key");
  leaf = make_cert(leaf_key.get(), "studora.example", ca.get(), ca_key.get(), 365);
  if (!leaf) return fail("cannot make the server certificate");
  if (auto s = write_text(leaf_key_file, key_pem(leaf_key.get()), true); !s) return std::unexpected(s.error());
  if (auto s = write_text(leaf_file, cert_pem(leaf.get()), false); !s) return std::unexpected(s.error());
  return material(leaf.get(), ca.get(), leaf_key.get(), ca_file);
}

Result<TlsMaterial> given_certificate(const std::filesystem::path& chain, const std::filesystem::path& key,
                                      const std::filesystem::path& ca_file) {
  auto chain_text = read_text(chain);
  if (!chain_text) return fail(chain.string() + ": cannot be read");
  auto key_text = read_text(key);
  if (!key_text) return fail(key.string() + ": cannot be read");
  auto certs = parse_certs(*chain_text);
  if (certs.empty()) return fail(chain.string() + ": no certificate");
  Key leaf_key = parse_key(*key_text);
  // The leaf must come first in the chain, as the key is compared with that certificate.
  if (!leaf_key || X509_check_private_key(certs.front().get(), leaf_key.get()) != 1)
    return fail(key.string() + ": not the key of " + chain.string());
  Cert ca;
  std::filesystem::path reported = ca_file.empty() ? chain : ca_file;
  if (!ca_file.empty()) {
    auto ca_text = read_text(ca_file);
    auto ca_certs = ca_text ? parse_certs(*ca_text) : std::vector<Cert>{};
    if (ca_certs.empty()) return fail(ca_file.string() + ": no certificate");
    ca = std::move(ca_certs.front());
  }
  // For a chain of one certificate and no `ca_file`, root and leaf are the same, and so are both
  // hashes.
  X509* root = ca ? ca.get() : certs.back().get();
  return TlsMaterial{*chain_text, *key_text, std::filesystem::absolute(reported), spki_hash(root),
                     spki_hash(certs.front().get())};
}

}  // namespace studora::server
