/*
 * Finds a newer release, and fetches and verifies its package. Configuration becomes an
 * UpdaterSettings, `check` turns an endpoint's answer into a Release, and `download` takes both
 * and returns the package bytes. Nothing is kept between the calls, so all they share travels in
 * those two values. Both requests stream through http_get with sinks that enforce a size limit; a
 * sink that refuses data sets a flag, which is examined after http_get returns.
 */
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

// The first endpoint to answer with a success status decides the result. Transport errors and
// other statuses move on to the next endpoint, 204 ends with no release, and an oversized or
// unparsable answer ends with an error without asking further.
Result<std::optional<Release>> check(const UpdaterSettings& settings) {
  if (auto ok = check_updater(settings); !ok) return std::unexpected(ok.error());

  // Keeps the latest transport error, which a bad status neither replaces nor clears. If one
  // endpoint refuses the connection and the next answers 500, the caller gets the connection
  // error.
  std::optional<Error> remembered;
  std::optional<nlohmann::json> answer;
  std::string raw;
  for (const std::string& endpoint : settings.endpoints) {
    const std::string url = expand_endpoint(endpoint, settings.current_version, settings.target);
    if (auto ok = check_url(url); !ok) return std::unexpected(ok.error());
    log::debug("checking for updates " + url);

    // The answer is read whole into memory, so it is held to its limit as it
    // arrives, and refused at once when its length already says it is larger.
    std::string body;
    // http_get reports a declined transfer as a success, so this flag is what tells an oversized
    // answer from a whole one. `body` is new for each endpoint, so a broken transfer leaves no
    // bytes for the next.
    bool too_large = false;
    auto head = http_get(
        {url, {{"Accept", "application/json"}, {"User-Agent", user_agent(settings)}}, settings.transport},
        [&](const HttpHead& h) {
          if (!is_success(h.status) || h.status == 204) return false;
          const std::optional<std::uint64_t> length = content_length(h);
          too_large = length && *length > max_answer_bytes;
          return !too_large;
        },
        [&](std::span<const std::uint8_t> chunk) {
          // `body` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
          // and 90 bytes held, a chunk of 10 is kept and one of 11 is refused.
          too_large = chunk.size() > max_answer_bytes - body.size();
          if (!too_large) body.append(chunk.begin(), chunk.end());
          return !too_large;
        });
    if (!head) {
      log::error("failed to check for updates: " + head.error().message);
      remembered = head.error();
      continue;
    }
    if (head->status == 204) {
      log::debug("update endpoint returned 204 No Content");
      return std::optional<Release>{};
    }
    if (!is_success(head->status)) {
      log::error("update endpoint did not respond with a successful status code");
      continue;
    }
    if (too_large) {
      log::error("the update response is larger than " + std::to_string(max_answer_bytes) + " bytes");
      return fail("Could not fetch a valid release JSON from the remote");
    }
    auto parsed = parse_answer(body);
    if (!parsed) return std::unexpected(parsed.error());
    answer = std::move(*parsed);
    // The check spares serializing the whole answer when nothing is logged.
    if (log::enabled()) log::debug("update response: " + answer->dump());
    raw = std::move(body);
    remembered.reset();
    break;
  }
  if (!answer) {
    if (remembered) return std::unexpected(*remembered);
    return fail("Could not fetch a valid release JSON from the remote");
  }

  auto manifest = parse_manifest(*answer);
  if (!manifest) {
    log::error("failed to deserialize update response: " + manifest.error().message);
    return std::unexpected(manifest.error());
  }
  if (log::enabled()) log::debug("parsed release response " + describe(*manifest));

  auto current = parse_version(strip_leading_v(settings.current_version));
  if (!current) return std::unexpected(current.error());
  // An equal or older version ends here, before the platform lookup, so a manifest without an
  // entry for this host is an error only when its version is newer.
  if (compare(manifest->version, *current) <= 0) return std::optional<Release>{};

  auto entry = choose_platform(*manifest, settings.target);
  if (!entry) return std::unexpected(entry.error());
  // The URL comes from the manifest; a malformed one fails now instead of after the release has
  // been offered.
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

// `on_finish` runs before the signature is verified, so it marks the end of the transfer, not a
// usable package.
Result<std::vector<std::uint8_t>> download(const UpdaterSettings& settings, const Release& release,
                                           const ChunkCallback& on_chunk, const FinishCallback& on_finish) {
  if (url_scheme(release.download_url) != "https") {
    log::warning("the update download URL " + release.download_url + " does not use the `https` protocol");
  }
  // The package is held whole in memory until the install, so no answer may make
  // it larger than the limit: a length above it is refused before the body, and
  // a body that goes past it is cut off there. A length within the limit is
  // trusted only for reserving memory, never more than the limit.
  const std::uint64_t limit = settings.max_package_bytes;
  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> total;
  bool too_large = false;
  auto head = http_get(
      {release.download_url,
       {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent(settings)}},
       settings.transport},
      [&](const HttpHead& h) {
        if (!is_success(h.status)) return false;
        total = content_length(h);
        too_large = total && *total > limit;
        // With a limit of 100, an announced 150 is refused before any chunk, 80 reserves 80 bytes,
        // and an unknown length reserves nothing.
        if (total && !too_large) package.reserve(static_cast<std::size_t>(*total));
        return !too_large;
      },
      [&](std::span<const std::uint8_t> chunk) {
        // `package` stays within the limit, so the subtraction cannot wrap. A refused chunk is
        // neither stored nor reported to `on_chunk`.
        too_large = chunk.size() > limit - package.size();
        if (too_large) return false;
        package.insert(package.end(), chunk.begin(), chunk.end());
        if (on_chunk) on_chunk(chunk.size(), total);
        return true;
      });
  if (!head) return std::unexpected(head.error());
  // A declining sink still yields a head, so both the status and the size flag must be tested
  // before the package counts as complete.
  if (!is_success(head->status)) {
    std::string text = "Download request failed with status: " + std::to_string(head->status);
    if (!head->reason.empty()) text += " " + head->reason;
    return fail(std::move(text));
  }
  if (too_large) {
    return fail("the update package is larger than the limit of " + std::to_string(limit) + " bytes");
  }
  if (on_finish) on_finish();

  // The bytes leave this function only past this check; on failure they are dropped with the local
  // vector.
  if (auto ok = verify_package(settings.pubkey, release.signature, package, release.version,
                               settings.require_signed_version);
      !ok) {
    return std::unexpected(ok.error());
  }
  return package;
}

}  // namespace studora::update
