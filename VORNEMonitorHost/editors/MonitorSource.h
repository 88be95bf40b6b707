// One capturable source: what is captured (`Input`), its identifier and name, and the
// editor whose picture it carries. The payload records belong to a content snapshot; a
// source keeps them alive for as long as it exists.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "analysis/FinalCutRoute.h"
#include "editors/MonitorEditor.h"
#include "platform/ShareableContent.h"

namespace vorne {

struct MonitorSource {
  class Input {
   public:
    enum class Kind { window, jianyingPlayer, cleanFeed, finalCutViewer, pattern };

    struct Window {
      ShareableWindowRef window;
    };
    struct JianyingPlayer {
      ShareableWindowRef window;
    };
    struct CleanFeed {
      ShareableDisplayRef display;
      std::vector<ShareableApplicationRef> applications;
    };
    struct FinalCutViewer {
      ShareableWindowRef window;
      FinalCutRoute::Display display;
    };
    struct Pattern {};

    static Input window(ShareableWindowRef window) { return Input(Window{std::move(window)}); }
    static Input jianyingPlayer(ShareableWindowRef window) {
      return Input(JianyingPlayer{std::move(window)});
    }
    static Input cleanFeed(ShareableDisplayRef display,
                           std::vector<ShareableApplicationRef> applications) {
      return Input(CleanFeed{std::move(display), std::move(applications)});
    }
    static Input finalCutViewer(ShareableWindowRef window, FinalCutRoute::Display display) {
      return Input(FinalCutViewer{std::move(window), display});
    }
    static Input pattern() { return Input(Pattern{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The payload of the given case, or null for another case.
    template <class T>
    const T* as() const {
      return std::get_if<T>(&value_);
    }

   private:
    using Value = std::variant<Window, JianyingPlayer, CleanFeed, FinalCutViewer, Pattern>;
    template <class T>
    explicit Input(T value) : value_(std::move(value)) {}
    Value value_;
  };

  std::string id;
  std::string name;
  Input input;
  MonitorEditor editor;

  // The sources the host model creates, with their identifiers and names.
  static MonitorSource jianyingPlayer(ShareableWindowRef window);
  static MonitorSource finalCutViewer(ShareableWindowRef window, FinalCutRoute::Display display);
  // `editor` is resolve or premiere.
  static MonitorSource cleanFeed(MonitorEditor editor, ShareableDisplayRef display,
                                 std::vector<ShareableApplicationRef> applications);
};

}  // namespace vorne
