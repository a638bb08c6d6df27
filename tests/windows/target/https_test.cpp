// The WinHTTP client over real TLS, against the sites of tests/windows/tls.mjs on
// the build machine, whose CA the test step has added to the prefix's root store:
// a trusted site answers; an unknown CA, a certificate for another name, an expired
// and a revoked one are refused before any answer; redirects, a 204 and a body cut
// short.
// The sites' addresses come in STUDORA_TLS_SITES (JSON); without it the cases skip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "update/transport.h"

namespace studora::update {
namespace {

// The address of one site, or empty when the test step did not start them.
std::string site(const char* name) {
  const char* text = std::getenv("STUDORA_TLS_SITES");
  if (text == nullptr) return {};
  const auto sites = nlohmann::json::parse(text, nullptr, false);
  return sites.is_object() ? sites.value(name, std::string()) : std::string();
}

struct Got {
  Result<HttpHead> head = fail("not run");
  std::string body;
};

Got get(const std::string& url) {
  Got got;
  HttpRequest request{url, {{"User-Agent", "studora/0.1.2"}}, {}};
  got.head = http_get(request, nullptr, [&](std::span<const std::uint8_t> chunk) {
    got.body.append(chunk.begin(), chunk.end());
    return true;
  });
  return got;
}

#define NEED_SITES()                                \
  if (site("trusted").empty()) {                    \
    GTEST_SKIP() << "STUDORA_TLS_SITES is not set"; \
  }

TEST(WindowsHttps, ASiteOfATrustedRootAnswers) {
  NEED_SITES();
  Got got = get(site("trusted") + "/hello");
  ASSERT_TRUE(got.head) << got.head.error().message;
  EXPECT_EQ(got.head->status, 200);
  EXPECT_EQ(got.head->header("X-Agent"), "studora/0.1.2");
  EXPECT_EQ(got.body, "hello over tls");
}

TEST(WindowsHttps, CertificatesThatDoNotHoldAreRefusedBeforeAnyAnswer) {
  NEED_SITES();
  // Wine and Windows name the reasons by different numbers; what counts is that no
  // answer gets through.
  // "revoked" is valid but on its CA's revocation list: refused only when revocation
  // is really checked.
  for (const char* name : {"stranger", "wrongHost", "expired", "revoked"}) {
    SCOPED_TRACE(name);
    Got got = get(site(name) + "/hello");
    ASSERT_FALSE(got.head) << "answered " << got.head->status;
    EXPECT_FALSE(got.head.error().message.empty());
    EXPECT_EQ(got.body, "");
  }
}

TEST(WindowsHttps, RedirectsAreFollowedOnTheSecureSiteOnly) {
  NEED_SITES();
  Got moved = get(site("trusted") + "/redirect");
  ASSERT_TRUE(moved.head) << moved.head.error().message;
  EXPECT_EQ(moved.head->status, 200);
  EXPECT_EQ(moved.head->header("X-Final"), "?from=redirect");
  EXPECT_EQ(moved.body, "moved here");

  // From https to plain http is not followed: the redirect itself is the answer, or
  // the request fails; the plain site is never read.
  Got downgraded = get(site("trusted") + "/to-plain");
  if (downgraded.head) {
    EXPECT_EQ(downgraded.head->status, 302);
  }
  EXPECT_EQ(downgraded.body.find("plain http"), std::string::npos);
}

TEST(WindowsHttps, NoContentAndACutShortBody) {
  NEED_SITES();
  Got empty = get(site("trusted") + "/empty");
  ASSERT_TRUE(empty.head) << empty.head.error().message;
  EXPECT_EQ(empty.head->status, 204);
  EXPECT_EQ(empty.head->reason, "No Content");
  EXPECT_EQ(empty.body, "");

  // A body that ends before its announced length is a failure, not a short answer.
  Got cut = get(site("trusted") + "/cut");
  ASSERT_FALSE(cut.head) << "a cut-short body was taken whole: " << cut.body.size() << " bytes";
  EXPECT_FALSE(cut.head.error().message.empty());
}

}  // namespace
}  // namespace studora::update
