/*
 * Presents the host model to the tray as a TrayModel and, when asked, runs the browser viewer
 * beside it. Reads, starts and selections go straight to the model; change notices come back
 * through an observer. Viewers accepted by the web service are passed over the main queue before
 * the model adopts them. The callbacks hold the model weakly, so neither a subscription nor a
 * waiting viewer keeps it alive.
 */
#include "app/tray/HostModelTrayModel.h"

#include "model/HostModel.h"
#include "platform/Diagnostics.h"
#include "platform/Dispatch.h"
#include "web/WebViewerService.h"

namespace vorne {
namespace {

class HostModelTrayModel : public TrayModel {
 public:
  // model_ is set before the body runs, because startBrowserViewer() takes its weak reference from
  // it. Without a queue or with port 0 there is no viewer, and browserViewer_ stays null.
  HostModelTrayModel(std::shared_ptr<HostModel> model, DispatchQueue* main, uint16_t webPort)
      : model_(std::move(model)) {
    if (main && webPort != 0) startBrowserViewer(*main, webPort);
  }
  // After shutdown() this is a second stop(), so stop() has to bear being repeated.
  ~HostModelTrayModel() override {
    if (browserViewer_) browserViewer_->stop();
  }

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
    if (browserViewer_)
      state.browserViewer =
          BrowserViewerAccess{browserViewer_->access().url, browserViewer_->access().fingerprint};
    return state;
  }

  std::unique_ptr<Observation> observe(std::function<void()> willChange,
                                       std::function<void(bool)> needsAttentionWillBe) override {
    std::weak_ptr<HostModel> weak = model_;
    // Notices come before the change, so the model still holds the old value and the new one is
    // its opposite: needsAttention() false now means that true is reported. willChange runs first,
    // and for every field.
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
  void shutdown(std::function<void()> done) override {
    // No viewer arrives during the teardown; those already handed over end with the model.
    if (browserViewer_) browserViewer_->stop();
    model_->shutdown(std::move(done));
  }
  void selectEditor(MonitorEditor editor) override { model_->selectEditor(editor); }

 private:
  void startBrowserViewer(DispatchQueue& main, uint16_t port) {
    std::weak_ptr<HostModel> weak = model_;
    std::string error;
    browserViewer_ = web::WebViewerService::start(
        port,
        [&main, weak](std::unique_ptr<PeerTransport> transport) {
          // The box makes the lambda copyable, which capturing a unique_ptr directly would not. If
          // the model has gone by the time the work runs, the transport is not adopted and ends
          // with the box. The queue is captured by reference and must outlive the viewer service.
          auto box = std::make_shared<std::unique_ptr<PeerTransport>>(std::move(transport));
          main.async([weak, box] {
            if (auto model = weak.lock()) model->adoptClient(std::move(*box));
          });
        },
        &error);
    // The native port serves regardless: the panel then shows no address.
    if (!browserViewer_)
      writeStatusLine("vorne-monitor: browser viewer off: " + error);
    else
      writeDiagnosticLine(browserViewer_->diagnosticLine());
  }

  std::shared_ptr<HostModel> model_;
  // Stopped before the model's teardown and before main ends (the model goes first).
  std::unique_ptr<web::WebViewerService> browserViewer_;
};

}  // namespace

std::unique_ptr<TrayModel> makeHostModelTrayModel(std::shared_ptr<HostModel> model,
                                                  DispatchQueue* main, uint16_t webPort) {
  return std::make_unique<HostModelTrayModel>(std::move(model), main, webPort);
}

}  // namespace vorne
