// The host model as the tray application sees it, and the program's tray entry.
#pragma once

#include <memory>

#include "app/tray/TrayModel.h"

namespace vorne {

class HostModel;

// Reads the model's published fields and forwards its change notifications; the model
// stays shared with whoever else holds it.
std::unique_ptr<TrayModel> makeHostModelTrayModel(std::shared_ptr<HostModel> model);

}  // namespace vorne
