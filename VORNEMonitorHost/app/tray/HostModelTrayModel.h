// The host model as the tray application sees it, and the program's tray entry.
#pragma once

#include <cstdint>
#include <memory>

#include "app/tray/TrayModel.h"

namespace vorne {

class DispatchQueue;
class HostModel;

// Reads the model's published fields and forwards its change notifications; the model
// stays shared with whoever else holds it. With a `webPort`, it also runs the browser
// viewer on that port, its viewers handed to the model on `main`, and stops it before the
// model's teardown; the panel shows its address. Made on `main`.
std::unique_ptr<TrayModel> makeHostModelTrayModel(std::shared_ptr<HostModel> model,
                                                  DispatchQueue* main = nullptr,
                                                  uint16_t webPort = 0);

}  // namespace vorne
