// A DevTools channel with a scripted browser on the other side, and the records the
// tests hand it. Every command is recorded and answered as the test says (by default
// with an empty result); answers and events are posted to the application's loop as
// the real pipe's reader would. send() may be called from any thread (the protocol's
// workers answer requests).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/chromium/devtools_channel.h"
#include "shell/chromium/event_loop.h"
#include "shell/shell.h"

namespace studora::shell::testing {

struct Sent {
  std::string method;
  Json params;
  std::string session;
};

class ScriptedDevtools final : public DevtoolsChannel, public std::enable_shared_from_this<ScriptedDevtools> {
 public:
  // The answer to a command: a result, or an error text as the browser's.
  using Answer = std::function<Result<Json>(const Sent&)>;
  // What the browser does after it has answered a command (sends events).
  using After = std::function<void(ScriptedDevtools&, const Sent&)>;

  // How commands called `method` are answered.
  void answer(const std::string& method, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[method] = std::move(answer);
  }
  void after(const std::string& method, After after) {
    std::lock_guard lock(mutex_);
    afters_[method] = std::move(after);
  }
  // Commands called `method` go unanswered until release().
  void hold(const std::string& method) {
    std::lock_guard lock(mutex_);
    held_methods_.push_back(method);
  }
  // Answers every held command now (posts the answers), and answers later ones at once.
  void release() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held_methods_.clear();
      held.swap(held_);
    }
    for (auto& answer : held) answer();
  }

  // The browser sends an event.
  void emit(const std::string& method, Json params, const std::string& session = {}) {
    post([this, method, params = std::move(params), session] {
      if (!stopped_) on_event_(method, params, session);
    });
  }
  // The browser goes away.
  void vanish() {
    post([this] {
      if (!stopped_) on_closed_();
    });
  }

  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The commands sent so far called `method`.
  std::vector<Sent> sent(const std::string& method) const {
    std::vector<Sent> found;
    for (Sent& command : sent())
      if (command.method == method) found.push_back(std::move(command));
    return found;
  }
  // The methods sent so far to `session`, in order.
  std::vector<std::string> methods_to(const std::string& session) const {
    std::vector<std::string> methods;
    for (const Sent& command : sent())
      if (command.session == session) methods.push_back(command.method);
    return methods;
  }

  // The opener that hands this channel to the application.
  ChannelOpener opener() {
    return [self = shared_from_this()](Poster post, EventHandler on_event, std::function<void()> on_closed) {
      self->post_ = std::move(post);
      self->on_event_ = std::move(on_event);
      self->on_closed_ = std::move(on_closed);
      return self;
    };
  }

  void send(std::string_view method, Json params, const std::string& session, Reply reply) override {
    Sent command{std::string(method), std::move(params), session};
    Answer answer;
    After after;
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(command);
      if (auto it = answers_.find(command.method); it != answers_.end()) answer = it->second;
      if (auto it = afters_.find(command.method); it != afters_.end()) after = it->second;
      held = std::ranges::find(held_methods_, command.method) != held_methods_.end();
    }
    Result<Json> result = answer ? answer(command) : Result<Json>(Json::object());
    auto deliver = [this, reply = std::move(reply), result = std::move(result), after = std::move(after),
                    command = std::move(command)]() mutable {
      if (reply)
        post([this, reply = std::move(reply), result = std::move(result)]() mutable {
          if (!stopped_) reply(std::move(result));
        });
      if (after) after(*this, command);
    };
    if (held) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(deliver));
      return;
    }
    deliver();
  }
  void stop() override { stopped_ = true; }
  void close() override { stopped_ = true; }

 private:
  // Nothing reaches the application once it has stopped the channel (it may be gone).
  void post(std::function<void()> task) {
    if (!stopped_) post_(std::move(task));
  }

  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, After> afters_;
  std::vector<std::string> held_methods_;
  std::vector<std::function<void()>> held_;
  Poster post_;
  EventHandler on_event_;
  std::function<void()> on_closed_;
  std::atomic<bool> stopped_{false};
};

// The game window as the launcher opens it.
inline WindowSpec game_window() {
  WindowSpec wanted;
  wanted.label = "game";
  wanted.page = "games/play/index.html";
  wanted.init_scripts = {"window.__GAME = 'g';"};
  return wanted;
}

// Runtime.executionContextCreated's params for context `id` of `frame`.
inline Json context_created(long long id, const std::string& origin, const std::string& frame, bool is_default) {
  return {
      {"context", {{"id", id}, {"origin", origin}, {"auxData", {{"frameId", frame}, {"isDefault", is_default}}}}}};
}

// The methods a page or a frame is sent before it may run, ending with the one that
// lets it run; `running`: its document exists already (the browser's first page).
inline std::vector<std::string> framed_setup(bool running) {
  std::vector<std::string> steps = {"Runtime.enable",
                                    "Page.enable",
                                    "Runtime.addBinding",
                                    "Page.addScriptToEvaluateOnNewDocument",
                                    "Page.addScriptToEvaluateOnNewDocument",
                                    "Target.setAutoAttach"};
  if (running) steps.push_back("Runtime.evaluate");
  steps.push_back("Fetch.enable");
  steps.push_back("Runtime.runIfWaitingForDebugger");
  return steps;
}

// Runs `loop` until `done` holds; false when it did not within a few seconds.
inline bool settle(EventLoop& loop, const std::function<bool()>& done) {
  return loop.run_until(done, EventLoop::Clock::now() + std::chrono::seconds(5));
}

// Runs what `loop` has to do now, and what that leads to, for a moment.
inline void settle(EventLoop& loop) {
  const auto until = EventLoop::Clock::now() + std::chrono::milliseconds(30);
  loop.run_until([until] { return EventLoop::Clock::now() >= until; }, until);
}

}  // namespace studora::shell::testing
