#include "update/updater.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

#include "config/installer_kind.h"
#include "log.h"
#include "update/launch.h"
#include "update/minisign.h"

namespace studora::update {
namespace {

// 204 is a success here too, so `check` has to test for it separately.
bool is_success(long status) { return status >= 200 && status <= 299; }

// A missing, empty, malformed or overflowing value means an unknown length, not an error; the
// limit then rests on the chunk sinks alone.
std::optional<std::uint64_t> content_length(const HttpHead& head) {
  const std::optional<std::string> value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

std::string user_agent(const UpdaterSettings& settings) { return "studora-updater/" + settings.current_version; }

Status check_updater(const UpdaterSettings& settings) {
  if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  return {};
}

Result<UpdaterSettings> make_updater(const config::Config& config, std::vector<std::string> launcher_args,
                                     TransportOptions transport) {
  UpdaterSettings s;
  s.endpoints = config.updates.endpoints;
  s.pubkey = config.updates.pubkey;
  s.require_signed_version = config.updates.require_signed_version;
  s.current_version = config.identity.version;
  s.target = host_target(config::installer_kind());
  s.install.product_name = config.identity.product_name;
  s.install.install_mode = config.updates.install_mode;
  s.install.installer_args = config.updates.installer_args;
  s.install.restart = true;
  s.install.launcher_args = std::move(launcher_args);
  s.max_package_bytes = config.updates.max_package_bytes;
  s.transport = std::move(transport);
  // The configuration decides these two flags, whatever the caller's `transport` held; its other
  // fields are kept.
  s.transport.accept_invalid_certs = config.updates.dangerous_accept_invalid_certs;
  s.transport.accept_invalid_hostnames = config.updates.dangerous_accept_invalid_hostnames;
  if (auto ok = check_updater(s); !ok) return std::unexpected(ok.error());
  return s;
}

namespace {

// An answer read whole into memory. It is held to its limit as it arrives: a length above
// the limit is refused before the body, and a body that goes past it is cut off there. A
// length within the limit is trusted only for reserving memory, never more than the limit.
// Only a successful status other than 204 has its body read.
struct BoundedAnswer {
  HttpHead head;
  std::vector<std::uint8_t> body;
  bool too_large = false;
};

Result<BoundedAnswer> get_bounded(const HttpRequest& request, std::uint64_t limit,
                                  const ChunkCallback& on_chunk = {}) {
  BoundedAnswer answer;
  std::optional<std::uint64_t> total;
  auto head = http_get(
      request,
      [&](const HttpHead& h) {
        if (!is_success(h.status) || h.status == 204) return false;
        total = content_length(h);
        answer.too_large = total && *total > limit;
        if (total && !answer.too_large) answer.body.reserve(static_cast<std::size_t>(*total));
        return !answer.too_large;
      },
      [&](std::span<const std::uint8_t> chunk) {
        answer.too_large = chunk.size() > limit - answer.body.size();
        if (answer.too_large) return false;
        answer.body.insert(answer.body.end(), chunk.begin(), chunk.end());
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
      });
  if (!head) return std::unexpected(head.error());
  answer.head = std::move(*head);
  return answer;
}

// The update answer of the first endpoint that gives one, as its text: nothing when an
// endpoint says 204 (no update for now). Endpoints that fail or give an unsuccessful
// status are passed over; the last failure is the error when none answers.
Result<std::optional<std::string>> fetch_answer(const UpdaterSettings& settings) {
  std::optional<Error> remembered;
  for (const std::string& endpoint : settings.endpoints) {
    const std::string url = expand_endpoint(endpoint, settings.current_version, settings.target);
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    log::debug("checking for updates " + url);
    auto answer = get_bounded(
        {url, {{"Accept", "application/json"}, {"User-Agent", user_agent(settings)}}, settings.transport},
        max_answer_bytes);
    if (!answer) {
      log::error("failed to check for updates: " + answer.error().message);
      remembered = answer.error();
      continue;
    }
    if (answer->head.status == 204) {
      log::debug("update endpoint returned 204 No Content");
      return std::optional<std::string>{};
    }
    if (!is_success(answer->head.status)) {
      log::error("update endpoint did not respond with a successful status code");
      continue;
    }
    if (answer->too_large) {
      log::error("the update response is larger than " + std::to_string(max_answer_bytes) + " bytes");
      return fail("Could not fetch a valid release JSON from the remote");
    }
    return std::optional<std::string>{std::string(answer->body.begin(), answer->body.end())};
  }
  if (remembered) return std::unexpected(*remembered);
  return fail("Could not fetch a valid release JSON from the remote");
}

// The release that a parsed manifest offers this launcher: nothing when its version does
// not rank above the running one.
Result<std::optional<Release>> release_of(const UpdaterSettings& settings, const nlohmann::json& answer,
                                          std::string raw) {
  auto manifest = parse_manifest(answer);
  if (!manifest) {
    log::error("failed to deserialize update response: " + manifest.error().message);
    return std::unexpected(manifest.error());
  }
  if (log::enabled()) log::debug("parsed release response " + describe(*manifest));

  auto current = parse_version(strip_leading_v(settings.current_version));
  if (!current) return std::unexpected(current.error());
  if (compare(manifest->version, *current) <= 0) return std::optional<Release>{};

  auto entry = choose_platform(*manifest, settings.target);
  if (!entry) return std::unexpected(entry.error());
  if (auto ok = check_url(entry->url); !ok) return std::unexpected(ok.error());

  Release release;
  release.current_version = settings.current_version;
  release.version = to_string(manifest->version);
  release.date = manifest->pub_date;
  release.notes = manifest->notes;
  release.raw_manifest = std::move(raw);
  release.download_url = std::move(entry->url);
  release.signature = std::move(entry->signature);
  release.install = settings.install;
  return std::optional<Release>{std::move(release)};
}

}  // namespace

Result<std::optional<Release>> check(const UpdaterSettings& settings) {
  if (auto ok = check_updater(settings); !ok) return std::unexpected(ok.error());
  auto raw = fetch_answer(settings);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<Release>{};
  auto answer = parse_answer(**raw);
  if (!answer) return std::unexpected(answer.error());
  if (log::enabled()) log::debug("update response: " + answer->dump());
  return release_of(settings, *answer, std::move(**raw));
}

Result<std::vector<std::uint8_t>> download(const UpdaterSettings& settings, const Release& release,
                                           const ChunkCallback& on_chunk, const FinishCallback& on_finish) {
  if (url_scheme(release.download_url) != "https") {
    log::warning("the update download URL " + release.download_url + " does not use the `https` protocol");
  }
  // The package is held whole in memory until the install.
  const std::uint64_t limit = settings.max_package_bytes;
  auto answer = get_bounded({release.download_url,
                             {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent(settings)}},
                             settings.transport},
                            limit, on_chunk);
  if (!answer) return std::unexpected(answer.error());
  if (!is_success(answer->head.status)) {
    std::string text = "Download request failed with status: " + std::to_string(answer->head.status);
    if (!answer->head.reason.empty()) text += " " + answer->head.reason;
    return fail(std::move(text));
  }
  if (answer->too_large) {
    return fail("the update package is larger than the limit of " + std::to_string(limit) + " bytes");
  }
  if (on_finish) on_finish();

  if (auto ok = verify_package(settings.pubkey, release.signature, answer->body, release.version,
                               settings.require_signed_version);
      !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(answer->body);
}

}  // namespace studora::update
