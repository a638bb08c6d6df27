// The development certificate: a self-signed CA and a leaf for the website's, the CDN's and the
// local names, made with OpenSSL on first start and kept in a state folder.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace studora::server {

struct TlsMaterial {
  std::string chain_pem;  // leaf, then the CA
  std::string key_pem;    // the leaf's private key
  std::filesystem::path ca_file;
  std::string ca_spki;    // Base64 of the SHA-256 of the CA's SubjectPublicKeyInfo
  std::string leaf_spki;  // the same for the leaf
};

// Loads ca.pem, server.pem and server-key.pem from `dir`, or makes them when any is missing,
// unreadable, expiring within a day or not naming every host. The folder is locked meanwhile,
// so servers started together agree on one CA.
Result<TlsMaterial> dev_certificate(const std::filesystem::path& dir);

// Uses a certificate chain and key given on the command line; `ca_file` is the CA to report
// (the chain's last certificate when empty).
Result<TlsMaterial> given_certificate(const std::filesystem::path& chain, const std::filesystem::path& key,
                                      const std::filesystem::path& ca_file);

}  // namespace studora::server
