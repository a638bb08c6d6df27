#include "shell/chromium/browser_launch.h"

#include <cctype>
#include <string>
#include <system_error>

#include "platform/text.h"

namespace studora::shell {

Result<std::filesystem::path> find_browser(const std::vector<std::filesystem::path>& candidates,
                                           const DevSettings& dev) {
  std::error_code ec;
  if (dev.browser) {
    const std::filesystem::path chosen = platform::path_from_utf8(*dev.browser);
    if (!std::filesystem::is_regular_file(chosen, ec)) {
      return fail("the browser named by STUDORA_BROWSER is missing: " + platform::utf8_path(chosen));
    }
    return chosen;
  }
  std::string looked;
  for (const auto& candidate : candidates) {
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    looked += (looked.empty() ? "" : ", ") + platform::utf8_path(candidate);
  }
  return fail("no Chromium, Chrome or Edge browser is installed (looked for " +
              (looked.empty() ? std::string("nothing") : looked) + ")");
}

std::vector<std::string> browser_arguments(const LaunchOptions& options) {
  std::vector<std::string> args = {
      "--user-data-dir=" + platform::utf8_path(options.profile),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--password-store=basic",
      "--hide-crash-restore-bubble",
  };
  if (options.headless) {
    // No display: draw off screen, with WebGL on the software renderer. The page is
    // put together by the software compositor: with no graphics hardware it is no
    // slower, and it spares the first page of a new browser a stall of a second or
    // more while compositing through the software renderer starts up.
    args.insert(args.end(), {"--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                             "--disable-gpu-compositing"});
  } else {
    // A window without the browser's own controls; the page is loaded once it is set up.
    args.push_back("--app=" + start_document(options.app_name));
    // The window class of the browser's windows on X11 (elsewhere ignored).
    if (!options.app_name.empty()) args.push_back("--class=" + options.app_name);
    // Where no graphics hardware can be used (a virtual machine, a remote desktop), the
    // page still gets WebGL, drawn in software; a usable GPU is still preferred.
    args.emplace_back("--enable-unsafe-swiftshader");
  }
  // The browser warns in every window about switches meant for testing (no sandbox,
  // host mapping, extra trust), which only development builds pass.
  if (options.development) args.emplace_back("--test-type");
  if (options.no_sandbox) args.emplace_back("--no-sandbox");
  // A page answered by interception has no address, so the browser counts it as
  // public and would refuse its requests to a loopback server.
  if (options.allow_local_network) args.emplace_back("--disable-features=LocalNetworkAccessChecks");
  if (!options.host_rules.empty()) args.push_back("--host-resolver-rules=" + options.host_rules);
  if (!options.spki.empty()) args.push_back("--ignore-certificate-errors-spki-list=" + options.spki);
  // The first window opens at this size, whatever size the profile remembers.
  if (options.window_size) {
    args.push_back("--window-size=" + std::to_string(options.window_size->first) + "," +
                   std::to_string(options.window_size->second));
  }
  if (options.headless) args.emplace_back("about:blank");
  return args;
}

std::string start_document(std::string_view title) {
  // Percent-encoded, so that the address holds no markup characters; the title is the
  // application's name (letters and digits), others are encoded too.
  std::string text = "<title>" + std::string(title) + "</title>";
  std::string address = "data:text/html,";
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      address.push_back(static_cast<char>(c));
    } else {
      address.push_back('%');
      address.push_back(hex[c >> 4]);
      address.push_back(hex[c & 15]);
    }
  }
  return address;
}

}  // namespace studora::shell
