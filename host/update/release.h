// The release record that the update check returns and download and install take.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace studora::update {

// How the installer is started and what it is told to do afterwards.
struct InstallSettings {
  std::string product_name;                 // "Studora": temporary folder and installer names
  std::string install_mode;                 // "passive", "basicUi" or "quiet"
  std::vector<std::string> installer_args;  // extra arguments from the configuration
  bool restart = true;                      // start the launcher again after installing
  std::vector<std::string> launcher_args;   // this process's arguments, program path excluded
};

struct Release {
  std::string current_version;
  std::string version;              // normal text form of the release's version
  std::optional<std::string> date;  // "pub_date" as given
  std::optional<std::string> notes;
  std::string raw_manifest;  // the endpoint's whole JSON answer
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  InstallSettings install;
};

}  // namespace studora::update
