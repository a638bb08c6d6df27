// Prints the installer kind of its own executable, for the marker tool's test.
#include <iostream>

#include "config/installer_kind.h"

int main() {
  std::cout << studora::config::installer_kind_code() << ' ' << studora::config::installer_kind() << '\n';
}
