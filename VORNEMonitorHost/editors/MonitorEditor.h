// The editing applications the host serves, with their fixed names, flags, the rule that
// recognises a running application by its bundle identifier, and the first-use hint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

class MonitorEditor {
 public:
  // Declaration order is the order of allCases(), of lists shown and logged.
  enum Case : uint8_t { resolve, jianying, premiere, finalCut };

  constexpr MonitorEditor(Case value) : value_(value) {}  // NOLINT: cases read as values

  static constexpr std::array<MonitorEditor, 4> allCases() {
    return {resolve, jianying, premiere, finalCut};
  }
  // Exactly the four raw values, case-sensitive.
  static std::optional<MonitorEditor> fromRawValue(std::string_view raw);

  constexpr Case value() const { return value_; }  // for switch

  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  std::string_view title() const;
  std::string_view shortName() const;
  std::string_view hint() const;

  // The picture comes from a display output (clean feed or second-display viewer).
  bool hasDisplayOutput() const { return value_ != jianying; }
  // The capture treats the source as this editor's external viewer.
  bool usesExternalViewer() const { return value_ == premiere || value_ == finalCut; }

  // The rule on the lower-cased bundle identifier; an application without one matches
  // no editor.
  bool matches(std::string_view bundleIdentifier) const;
  bool matches(const std::optional<std::string>& bundleIdentifier) const {
    return bundleIdentifier && matches(std::string_view(*bundleIdentifier));
  }

  friend constexpr bool operator==(MonitorEditor a, MonitorEditor b) {
    return a.value_ == b.value_;
  }
  friend constexpr auto operator<=>(MonitorEditor a, MonitorEditor b) {
    return a.value_ <=> b.value_;
  }

 private:
  Case value_;
};

// Stands in for an editor's title where a text needs one and none is selected.
inline constexpr std::string_view kNoEditorTitle = "剪辑软件";

}  // namespace vorne

template <>
struct std::hash<vorne::MonitorEditor> {
  std::size_t operator()(vorne::MonitorEditor editor) const noexcept { return editor.value(); }
};
