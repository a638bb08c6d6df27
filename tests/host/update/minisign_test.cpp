// Package signatures: minisign texts made at test time with throwaway keys.
#include <gtest/gtest.h>

#include "base64.h"
#include "support.h"
#include "update/minisign.h"

namespace studora::update {
namespace {

using namespace test;

class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_ = new KeyPair(make_key_pair(dir_->path(), "publisher"));
    other_ = new KeyPair(make_key_pair(dir_->path(), "stranger"));
    write_text(package_path(), "MZ the installer");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete key_;
    delete dir_;
  }
  static std::filesystem::path package_path() { return dir_->path() / "package.exe"; }
  static std::vector<std::uint8_t> package() { return read_bytes(package_path()); }

  static TempDir* dir_;
  static KeyPair* key_;
  static KeyPair* other_;
};
TempDir* Signatures::dir_ = nullptr;
KeyPair* Signatures::key_ = nullptr;
KeyPair* Signatures::other_ = nullptr;

std::string error_of(const Status& s) { return s ? "ok" : s.error().message; }

TEST_F(Signatures, AcceptsBothAlgorithms) {
  for (bool legacy : {false, true}) {
    const std::string sig = sign(*key_, package_path(), "timestamp:1\tfile:package.exe\tversion:0.1.3", legacy);
    auto decoded = decode_signature(sig);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->prehashed, !legacy);
    EXPECT_EQ(error_of(verify_package(key_->pubkey, sig, package(), "0.1.3", false)), "ok") << legacy;
  }
}

TEST_F(Signatures, RefusesWhatWasNotSignedWithTheKey) {
  for (bool legacy : {false, true}) {
    const std::string sig = sign(*key_, package_path(), "version:0.1.3", legacy);
    std::vector<std::uint8_t> tampered = package();
    tampered.back() ^= 1;
    EXPECT_EQ(error_of(verify_package(key_->pubkey, sig, tampered, "0.1.3", false)),
              "The signature verification failed");
    std::vector<std::uint8_t> longer = package();
    longer.push_back(0);
    EXPECT_EQ(error_of(verify_package(key_->pubkey, sig, longer, "0.1.3", false)),
              "The signature verification failed");

    const std::string foreign = sign(*other_, package_path(), "version:0.1.3", legacy);
    EXPECT_EQ(error_of(verify_package(key_->pubkey, foreign, package(), "0.1.3", false)),
              "The signature was made with a different key than the configured public key");
  }
}

TEST_F(Signatures, TrustedCommentIsCheckedBeforeItIsTrusted) {
  // Someone rewrites the version in the trusted comment of a genuine signature.
  (void)sign(*key_, package_path(), "version:0.1.3");
  std::string text = read_text(package_path().string() + ".minisig");
  const std::size_t at = text.find("version:0.1.3");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 13, "version:0.1.4");
  EXPECT_EQ(error_of(verify_package(key_->pubkey, encode_base64(text), package(), "0.1.4", false)),
            "The signature verification failed: the trusted comment was not signed with this key");
}

TEST_F(Signatures, SignedVersionMustMatchTheAnnouncedOne) {
  const std::string sig = sign(*key_, package_path(), "timestamp:1\tversion:0.1.4");
  EXPECT_EQ(error_of(verify_package(key_->pubkey, sig, package(), "0.1.3", false)),
            "The update was signed for version 0.1.4 but the update endpoint announced version 0.1.3. The endpoint "
            "response may have been tampered with to force installing a different release.");
  const std::string unversioned = sign(*key_, package_path(), "timestamp:1\tfile:package.exe");
  EXPECT_EQ(error_of(verify_package(key_->pubkey, unversioned, package(), "0.1.3", false)), "ok");
  EXPECT_EQ(error_of(verify_package(key_->pubkey, unversioned, package(), "0.1.3", true)),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
}

TEST(SignedVersion, ComparesVersionsOrTexts) {
  struct Case {
    std::string_view comment, release;
    bool required;
    bool accepted;
  };
  const Case cases[] = {
      {"version:0.1.3", "0.1.3", false, true},
      {"version:v0.1.3", "0.1.3", true, true},
      {"timestamp:1\tfile:a\tversion:0.1.3", "v0.1.3", true, true},
      {"version:0.1.3\tversion:0.1.4", "0.1.3", true, true},  // the first field counts
      {"version:0.1.3+b1", "0.1.3", false, false},            // build metadata included
      {"version:0.1.3+b1", "0.1.3+b1", false, true},
      {"version:0.1.3-rc.1", "0.1.3", false, false},
      {"version:nightly", "nightly", false, true},  // not versions: the texts decide
      {"version:nightly", "nightly2", false, false},
      {"version:", "0.1.3", false, false},
      {"xversion:0.1.4", "0.1.3", false, true},  // not a version field
      {"file:a version:0.1.4", "0.1.3", false, true},
      {"", "0.1.3", false, true},
      {"", "0.1.3", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(check_signed_version(c.comment, c.release, c.required)), c.accepted)
        << '"' << c.comment << "\" vs " << c.release;
  }
}

TEST_F(Signatures, KeyAndSignatureStringsMustBeBase64Text) {
  const std::string sig = sign(*key_, package_path(), "version:0.1.3");
  const std::string not_text = encode_base64("\xff\xfe\x00 binary");
  struct Case {
    std::string name, pubkey, signature, error;
  };
  const Case cases[] = {
      {"key not Base64", "not base64!", sig, "invalid Base64: unexpected character at offset 3"},
      {"signature not Base64", key_->pubkey, "@@@", "invalid Base64: unexpected character at offset 0"},
      {"signature cut short", key_->pubkey, sig.substr(0, sig.size() - 1),
       "invalid Base64: the input ends before its padding"},
      {"key not text", not_text, sig,
       "the string \"" + not_text +
           "\" cannot be decoded as text: it must be valid Base64 of the contents of the "
           "signature file"},
      {"signature not text", key_->pubkey, not_text,
       "the string \"" + not_text +
           "\" cannot be decoded as text: it must be valid Base64 of the contents of the "
           "signature file"},
      {"signature of the wrong shape", key_->pubkey, encode_base64("just one line\n"),
       "invalid signature: not the four lines of a signature file"},
      {"public key given as signature", key_->pubkey, key_->pubkey,
       "invalid signature: not the four lines of a signature file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(verify_package(c.pubkey, c.signature, package(), "0.1.3", false)), c.error) << c.name;
  }
}

TEST_F(Signatures, ReadsKeysWithWindowsLineEnds) {
  std::string text = read_text(key_->public_file);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto decoded = decode_public_key(encode_base64(crlf));
  ASSERT_TRUE(decoded) << decoded.error().message;
  auto plain = decode_public_key(key_->pubkey);
  ASSERT_TRUE(plain);
  EXPECT_EQ(decoded->key, plain->key);
}

}  // namespace
}  // namespace studora::update
