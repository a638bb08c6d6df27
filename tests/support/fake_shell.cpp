#include "fake_shell.h"

#include <algorithm>
#include <memory>

#include "shell/worker_pool.h"

namespace studora::shell {

namespace {

class FakeApplication final : public Application, public App {
 public:
  FakeApplication(FakeShell& fake, ShellSpec shell, Context context)
      : fake_(fake), shell_(std::move(shell)), context_(std::move(context)) {
    // The pool belongs to the application, so FakeShell reaches it through this hook, cleared
    // again on destruction.
    fake_.wait_hook_ = [this](std::chrono::milliseconds limit) { return pool_.wait_idle(limit); };
  }
  ~FakeApplication() override { fake_.wait_hook_ = nullptr; }

  Status create_window(const WindowSpec& settings) override {
    if (fake_.window_error) return fail(*fake_.window_error);
    fake_.windows.push_back(settings);
    labels_.push_back(settings.label);
    ++open_;
    return {};
  }
  Status raise_window(const std::string& label) override { return record("raise " + label, label); }
  Status reload_window(const std::string& label, const WindowSpec& settings) override {
    fake_.reloads.push_back(settings);
    Status status = record("reload " + label + " " + settings.page, label);
    if (status) std::ranges::replace(labels_, label, settings.label);
    return status;
  }
  Status close_window(const std::string& label) override {
    Status status = record("close " + label, label);
    if (status) {
      std::erase(labels_, label);
      --open_;
    }
    return status;
  }
  void post(std::function<void()> task) override {
    std::lock_guard lock(*fake_.posted_mutex);
    fake_.posted.push_back(std::move(task));
  }
  void spawn(std::function<void()> task) override {
    ++fake_.spawned;
    pool_.post(std::move(task));
  }
  const Context& context() const override { return context_; }
  void exit_cleanup() override { ++fake_.exit_cleanups; }
  const ManagedState& managed() const override { return shell_.state; }

  // The loop: setup, ready, the windows close one by one, exit.
  int run(ExitHandler on_event) override {
    const auto deliver = [&](Event event) {
      fake_.events.push_back(event);
      if (on_event) on_event(*this, event);
    };
    if (shell_.setup) {
      // A failed setup ends the run with 1 before any event is delivered, even `exit`.
      if (auto status = shell_.setup(*this); !status) return 1;
    }
    deliver(Event::ready);
    if (fake_.while_open) fake_.while_open(*this);
    // One window_closed is delivered per window created successfully.
    for (; open_ > 0; --open_) deliver(Event::window_closed);
    deliver(Event::exit);
    return 0;
  }

 private:
  Status record(std::string call, const std::string& label) {
    fake_.window_calls.push_back(std::move(call));
    if (std::ranges::find(labels_, label) == labels_.end()) return fail("no window " + label + " is open");
    return {};
  }

  FakeShell& fake_;
  std::vector<std::string> labels_;  // the open windows
  ShellSpec shell_;
  Context context_;
  int open_ = 0;
  WorkerPool pool_{2};
};

}  // namespace

Backend FakeShell::backend() {
  return [this](ShellSpec shell, Context context) -> Result<std::unique_ptr<Application>> {
    if (build_error) return fail(*build_error);
    built = true;
    return std::make_unique<FakeApplication>(*this, std::move(shell), std::move(context));
  };
}

std::size_t FakeShell::run_posted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(*posted_mutex);
    tasks.swap(posted);
  }
  for (auto& task : tasks) task();
  return tasks.size();
}

// Without a live application there is nothing to wait for, which counts as finished.
bool FakeShell::wait_for_tasks(std::chrono::milliseconds limit) { return wait_hook_ ? wait_hook_(limit) : true; }

}  // namespace studora::shell
