// A model for the tray's tests: its state is set by the test, and it tells its observers
// before each change as the host model does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/tray/TrayModel.h"

namespace vorne::test {

class ScriptedTrayModel : public TrayModel {
 public:
  PanelState state() const override { return state_; }

  std::unique_ptr<Observation> observe(std::function<void()> willChange,
                                       std::function<void(bool)> needsAttentionWillBe) override {
    const int token = nextToken_++;
    observers_[token] = {std::move(willChange), std::move(needsAttentionWillBe)};
    return std::make_unique<Observation>([this, token] { observers_.erase(token); });
  }

  void start() override { ++starts; }

  // The teardown finishes when the test calls finishShutdown(), or at once with
  // `finishShutdownAtOnce`.
  void shutdown(std::function<void()> done) override {
    ++shutdowns;
    pendingShutdown_ = std::move(done);
    if (onShutdown) onShutdown();
    if (finishShutdownAtOnce) finishShutdown();
  }
  void finishShutdown() {
    if (auto done = std::move(pendingShutdown_)) {
      pendingShutdown_ = nullptr;
      done();
    }
  }

  void selectEditor(MonitorEditor editor) override {
    selections.push_back(editor);
    PanelState next = state_;
    next.selectedEditor = editor;
    set(next);
  }

  // Tells the observers first, then changes: one notification per published field that
  // differs, as the host model does.
  void set(const PanelState& next) {
    const int changes = changedFields(state_, next);
    for (int i = 0; i < changes; ++i) {
      for (auto& [token, observer] : snapshotObservers()) {
        observer.willChange();
        if (i == 0 && next.needsAttention != state_.needsAttention)
          observer.needsAttentionWillBe(next.needsAttention);
      }
    }
    state_ = next;
  }

  int observerCount() const { return static_cast<int>(observers_.size()); }

  int starts = 0;
  int shutdowns = 0;
  bool finishShutdownAtOnce = false;
  std::function<void()> onShutdown;
  std::vector<MonitorEditor> selections;

 private:
  struct Observer {
    std::function<void()> willChange;
    std::function<void(bool)> needsAttentionWillBe;
  };

  std::map<int, Observer> snapshotObservers() const { return observers_; }

  static int changedFields(const PanelState& a, const PanelState& b) {
    return (a.runningEditors != b.runningEditors) + (a.selectedEditor != b.selectedEditor) +
           (a.status != b.status) + (a.sourceMessage != b.sourceMessage) +
           (a.sourceResolution != b.sourceResolution) +
           (a.permissionGranted != b.permissionGranted) + (a.needsAttention != b.needsAttention) +
           (a.sharing != b.sharing) + (a.isMonitoring != b.isMonitoring);
  }

  PanelState state_;
  std::map<int, Observer> observers_;
  int nextToken_ = 1;
  std::function<void()> pendingShutdown_;
};

}  // namespace vorne::test
