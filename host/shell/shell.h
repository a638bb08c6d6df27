// The webview window shell: what the launcher asks of a browser backend.
//
// A run goes: fill a ShellSpec (managed state, plugins, setup step), make a Context
// (configuration + application protocol), build() it with a backend, then run() the
// application's event loop with an exit handler. Everything here is called on the
// main thread except App::spawn's tasks (worker pool) and the protocol handler
// (worker pool as well).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "content/response.h"
#include "error.h"

namespace studora::shell {

// One window. `page` is a path on the application origin without the leading slash
// ("games/play/index.html"); width and height are the inner (client) size in logical
// pixels. Each init script runs in the window's main frame only, before the page's
// own scripts, on every load, reload and navigation.
struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  std::vector<std::string> init_scripts;
  // The page's own background colour (0xRRGGBB): what the window shows before the page
  // has painted, and where the page paints no background of its own.
  std::optional<std::uint32_t> background;
};

// Objects shared by the launcher's parts for the whole run, one per type, filled
// before the application is built and never changed afterwards (the objects
// themselves guard their own insides).
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    items_[std::type_index(typeid(T))] = std::move(value);
  }

  // The object of type T, or nullptr when none was registered.
  template <class T>
  T* find() const {
    return share<T>().get();
  }

  // The same, shared: for a task that may outlive the application.
  template <class T>
  std::shared_ptr<T> share() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// Answers one request to the application origin; `url` is the full address
// ("http://studora.localhost/games/play/index.html?x=1"). Called on the worker pool.
using ProtocolHandler = std::function<Response(std::string_view url)>;

// What the application is built with besides the shell: the compiled-in
// configuration (lives for the whole process) and the application protocol.
struct Context {
  const config::Config* config = nullptr;
  ProtocolHandler protocol;
};

// The running application as seen by the setup step, the update task and the exit
// handler. It ends when the run does, and a task of spawn() may outlive it: such a
// task keeps no reference to the App, only shares of what it uses.
class App {
 public:
  virtual ~App() = default;

  // Opens a window. Main thread only. Fails with the backend's error text.
  virtual Status create_window(const WindowSpec& settings) = 0;

  // Runs `task` on the shell's worker pool and returns at once. Nobody waits for
  // the task; one still running when the application ends is abandoned and runs on
  // by itself, so it must own (share) everything it uses: never the App itself.
  virtual void spawn(std::function<void()> task) = 0;

  virtual const Context& context() const = 0;

  // Ends every window and the browser at once. For code that is about to end the
  // process itself (the updater's install), where no destructor will run.
  virtual void exit_cleanup() = 0;

  virtual const ManagedState& managed() const = 0;

  // The managed object of type T; a missing registration is a programming error
  // and aborts.
  template <class T>
  T& state() const {
    T* value = managed().find<T>();
    if (value == nullptr) missing_state(typeid(T).name());
    return *value;
  }

 private:
  [[noreturn]] static void missing_state(const char* type_name);
};

// Events of the event loop, delivered to the exit handler on the main thread.
// `ready` comes once, first (the setup step has just run); `exit` comes once, last,
// when the loop ends because no window remains.
enum class Event { ready, window_closed, exit };

// Runs at build time, before the backend makes anything; a failure fails the build.
using Plugin = std::function<Status(const Context&)>;
// Runs once when the event loop is ready. A failure ends the loop: run() then
// returns a failure status and no `exit` event is sent.
using SetupStep = std::function<Status(App&)>;
using ExitHandler = std::function<void(App&, Event)>;

// Everything the launcher registers with the shell before building it.
struct ShellSpec {
  ManagedState state;
  std::vector<Plugin> plugins;
  SetupStep setup;
  // The inner size (width, height) of the window the setup step opens first, when it is
  // known before the browser starts: the browser's first window can then be opened at
  // that size.
  std::optional<std::pair<int, int>> first_window_size;
  // And its background colour, which the browser's first document is drawn in.
  std::optional<std::uint32_t> first_window_background;
};

// A built application. Destroying it ends the browser and closes every window.
class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop until no window remains. Returns the process's exit status:
  // 0 at an ordinary end.
  virtual int run(ExitHandler on_event) = 0;
};

// A browser backend: makes the application from the shell and the context. Plugins
// have already run when it is called.
using Backend = std::function<Result<std::unique_ptr<Application>>(ShellSpec shell, Context context)>;

// Runs the plugins in registration order (the first failure is the result), then
// the backend.
Result<std::unique_ptr<Application>> build(const Backend& backend, ShellSpec shell, Context context);

}  // namespace studora::shell
