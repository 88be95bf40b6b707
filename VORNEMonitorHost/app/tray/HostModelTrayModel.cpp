#include "app/tray/HostModelTrayModel.h"

#include "model/HostModel.h"

namespace vorne {
namespace {

class HostModelTrayModel : public TrayModel {
 public:
  explicit HostModelTrayModel(std::shared_ptr<HostModel> model) : model_(std::move(model)) {}

  PanelState state() const override {
    PanelState state;
    state.runningEditors = model_->runningEditors();
    state.selectedEditor = model_->selectedEditor();
    state.status = model_->status();
    state.sourceMessage = model_->sourceMessage();
    state.sourceResolution = model_->sourceResolution();
    state.permissionGranted = model_->permissionGranted();
    state.needsAttention = model_->needsAttention();
    state.sharing = model_->sharing();
    state.isMonitoring = model_->isMonitoring();
    state.discoveryAvailable = model_->discoveryAvailable();
    if (auto hint = model_->editorHint()) state.editorHint = std::string(*hint);
    return state;
  }

  std::unique_ptr<Observation> observe(std::function<void()> willChange,
                                       std::function<void(bool)> needsAttentionWillBe) override {
    std::weak_ptr<HostModel> weak = model_;
    const int token = model_->addObserver(
        [weak, willChange, needsAttentionWillBe](const HostModel::Change& change) {
          willChange();
          // The model tells only real changes of a Bool, before they happen.
          if (change.field == HostModel::Field::needsAttention)
            if (auto model = weak.lock()) needsAttentionWillBe(!model->needsAttention());
        });
    return std::make_unique<Observation>([weak, token] {
      if (auto model = weak.lock()) model->removeObserver(token);
    });
  }

  void start() override { model_->start(); }
  void shutdown(std::function<void()> done) override { model_->shutdown(std::move(done)); }
  void selectEditor(MonitorEditor editor) override { model_->selectEditor(editor); }

 private:
  std::shared_ptr<HostModel> model_;
};

}  // namespace

std::unique_ptr<TrayModel> makeHostModelTrayModel(std::shared_ptr<HostModel> model) {
  return std::make_unique<HostModelTrayModel>(std::move(model));
}

}  // namespace vorne
