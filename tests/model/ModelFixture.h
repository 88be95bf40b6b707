// A host model on the simulated desktop: its main executor on a thread of its own, hand-
// moved clocks, no poll (the test wakes the loop), a server on a free loopback port
// without mDNS, and a log of every published change.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/HostModel.h"
#include "platform/Diagnostics.h"
#include "platform/sim/SimDesktop.h"
#include "tests/support/Eventually.h"

namespace vorne::test {

// Holds the completions of content queries while closed, to keep a pass waiting.
class GatedScreenCapture final : public ScreenCapture {
 public:
  explicit GatedScreenCapture(std::shared_ptr<ScreenCapture> inner) : inner_(std::move(inner)) {}

  // The query goes to the inner capture at once, and only its answer is held back. The gate is
  // tested when the answer arrives, so closing it after the query was sent still catches that
  // answer. The callback captures this, so the gate has to outlive each pending query.
  void getShareableContent(ContentCompletion completion) override {
    inner_->getShareableContent(
        [this, completion = std::move(completion)](std::optional<ShareableContent> content,
                                                   std::optional<PlatformError> error) mutable {
          std::unique_lock lock(mutex_);
          if (!closed_) {
            // The lock is released before the completion runs, because the completion is free to
            // call back into the gate and mutex_ is not recursive.
            lock.unlock();
            return completion(std::move(content), std::move(error));
          }
          // The answer is stored with its completion, so a later open() delivers the content as it
          // was when the query was answered, not a fresh reading.
          held_.push_back([completion = std::move(completion), content = std::move(content),
                           error = std::move(error)]() mutable {
            completion(std::move(content), std::move(error));
          });
        });
  }
  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              CaptureStream::StopHandler stopped) override {
    return inner_->makeStream(filter, configuration, std::move(stopped));
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
      // Clearing closed_ and taking the list happen under one lock: an answer arriving meanwhile
      // is either in the list already or passes straight through, and none is left behind. The
      // completions then run without the lock.
      held.swap(held_);
    }
    for (auto& completion : held) completion();
  }
  std::size_t heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  std::shared_ptr<ScreenCapture> inner_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::function<void()>> held_;
};

using vorne::testing::eventually;

class ModelFixture {
 public:
  // The clocks come before the desktop, which is built from uptime. Members are destroyed in
  // reverse order, so keep this order when adding one.
  ManualClock uptime{1000};
  ManualClock wall{1.8e9};
  sim::SimDesktop desktop{uptime.clock()};
  std::shared_ptr<GatedScreenCapture> gate;
  DiagnosticCapture diagnostics;
  DispatchQueue main{"test-main"};
  std::shared_ptr<HostModel> model;

  explicit ModelFixture(std::function<void(HostModelDependencies&)> adjust = {}) {
    desktop.setScreenCaptureAccess(true);
    Platform platform = desktop.platform();
    gate = std::make_shared<GatedScreenCapture>(platform.screenCapture);
    platform.screenCapture = gate;
    HostModelDependencies dependencies;
    dependencies.platform = platform;
    dependencies.uptime = uptime.clock();
    dependencies.wallClock = wall.clock();
    dependencies.pollInterval = 0;
    dependencies.port = 0;
    dependencies.advertisedName = "Test Host";
    dependencies.serverOptions.makeAdvertiser = [] { return nullptr; };
    // The test clients only listen; under ThreadSanitizer a binding can take longer than the
    // server's usual patience with a silent client.
    dependencies.serverOptions.silenceLimit = 60;
    // The capture gets the system clock, while the model and the desktop run on the manual uptime
    // that the test moves.
    dependencies.captureOptions.clock = systemUptimeClock();
    // Runs last, so a test can override every default set above before the model is created.
    if (adjust) adjust(dependencies);
    model = main.sync([&] {
      auto m = HostModel::create(main, dependencies);
      // The observer keeps a raw pointer, since a shared one would let the model own itself
      // through its own observer. It writes the log under logMutex_ because the test thread reads
      // it.
      m->addObserver([this, raw = m.get()](const HostModel::Change& change) {
        std::lock_guard lock(logMutex_);
        if (change.field == HostModel::Field::status) {
          statuses_.push_back(change.upcoming.value_or(""));
        } else if (change.field == HostModel::Field::sourceMessage) {
          // A cleared message is logged as "-", which keeps it apart from an empty text.
          messages_.push_back(change.upcoming.value_or("-"));
        }
        // Told before the change: the model still holds the old value.
        if (change.field == HostModel::Field::status && change.upcoming == raw->status())
          toldAfterChange_ = true;
      });
      return m;
    });
  }

  // The gate opens first, so that a pass held at it can go on before shutdown is waited for.
  ~ModelFixture() {
    gate->open();
    shutdown();
    // The reference is dropped on the main executor and inside the destructor body, while the log
    // members that the observer writes to still exist.
    main.sync([&] { model.reset(); });
  }

  template <class F>
  auto on(F&& f) {
    return main.sync(std::forward<F>(f));
  }

  // The first pass runs at once.
  void start() {
    on([&] { model->start(); });
    waitForPasses(1);
  }
  // The count is the total since the model was created, not a number of further passes. It may be
  // exceeded, but no pass may be running when the wait ends. A failed assertion leaves only this
  // helper, and the test goes on.
  void waitForPasses(int count) {
    ASSERT_TRUE(eventually([&] {
      return on([&] { return model->passesCompleted() >= count && !model->isPassRunning(); });
    })) << "passes completed: "
        << passes();
  }
  // One more pass, waited for.
  void pass() {
    // Read before the request, so that a quick pass is not missed: with 3 completed, the wait is
    // for 4.
    const int before = passes();
    on([&] { model->requestPass(); });
    waitForPasses(before + 1);
  }
  int passes() {
    return on([&] { return model->passesCompleted(); });
  }
  // Waits on the calling thread, outside on(), so the main executor stays free to finish the
  // shutdown. The destructor calls this too, so after a test's own shutdown the model has to
  // answer a second one.
  void shutdown() {
    std::promise<void> done;
    on([&] { model->shutdown([&] { done.set_value(); }); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  std::string status() {
    return on([&] { return model->status(); });
  }
  std::optional<std::string> message() {
    return on([&] { return model->sourceMessage(); });
  }
  bool needsAttention() {
    return on([&] { return model->needsAttention(); });
  }
  std::optional<MonitorEditor> selected() {
    return on([&] { return model->selectedEditor(); });
  }
  // Polls the current value, so a status that lasts only a moment can be missed. The log behind
  // statuses() keeps such values.
  bool statusBecomes(const std::string& text, double seconds = 10) {
    return eventually([&] { return status() == text; }, seconds);
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(logMutex_);
    return statuses_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(logMutex_);
    return messages_;
  }
  bool toldAfterChange() {
    std::lock_guard lock(logMutex_);
    return toldAfterChange_;
  }

  // Editors as the simulated desktop runs them.
  int32_t runJianying() { return desktop.addApplication("com.lemon.lvpro", "剪映"); }
  int32_t runResolve() {
    return desktop.addApplication("com.blackmagic-design.DaVinciResolve", "Resolve");
  }
  int32_t runPremiere() { return desktop.addApplication("com.adobe.PremierePro.24", "Premiere"); }
  int32_t runFinalCut() { return desktop.addApplication("com.apple.FinalCut", "Final Cut Pro"); }

 private:
  std::mutex logMutex_;
  std::vector<std::string> statuses_;
  std::vector<std::string> messages_;
  bool toldAfterChange_ = false;
};

}  // namespace vorne::test
