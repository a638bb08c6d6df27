/*
 * Runs the plugins, then hands the shell and context over to the backend; also ends the process
 * when required state was never registered.
 */
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>

namespace studora::shell {

void App::missing_state(const char* type_name) {
  std::fprintf(stderr, "no managed state of type %s was registered\n", type_name);
  std::abort();
}

Result<std::unique_ptr<Application>> build(const Backend& backend, ShellSpec shell, Context context) {
  for (const Plugin& plugin : shell.plugins) {
    if (auto status = plugin(context); !status) return std::unexpected(status.error());
  }
  // Calling an empty std::function would throw. A plugin's failure still comes first.
  if (!backend) return fail("no browser backend in this build");
  return backend(std::move(shell), std::move(context));
}

}  // namespace studora::shell
