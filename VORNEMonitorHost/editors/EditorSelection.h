// The user's choice of editor. Only the host model writes it.
#pragma once

#include <optional>

#include "editors/MonitorEditor.h"

namespace vorne {

struct EditorSelection {
  std::optional<MonitorEditor> selected;  // absent when none is chosen

  bool operator==(const EditorSelection&) const = default;
};

}  // namespace vorne
