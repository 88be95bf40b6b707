/*
 * Decides which X11 windows belong on the clean-feed output and writes the sway commands that
 * bring them there. parseXwaylandViews() lists the Xwayland windows in sway's tree with their
 * present output, and requestedArea() reads the rectangle a window asked for from its size hints.
 * planPlacements() takes both as candidates and sorts them into windows already placed and windows
 * to move. It keeps no state: the caller passes the placed set in and gets the next one back.
 */
#include "platform/wayland/sway/SwayPlacement.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/wayland/sway/SwayOutputs.h"

namespace vorne::wayland::sway {
namespace {

using nlohmann::json;

// ICCCM 4.1.2.3 flags.
constexpr uint32_t kUSPosition = 1;
constexpr uint32_t kUSSize = 2;
constexpr uint32_t kPPosition = 4;
constexpr uint32_t kPSize = 8;
// Sway's tree nests deeper only for absurd layouts; a bound keeps a hostile tree from
// exhausting the stack.
constexpr int kMaxTreeDepth = 64;

// Walks the tree depth first, handing down the name of the nearest enclosing output, so each view
// is recorded with the output it sits on. Tiled and floating children are both followed; nodes
// below the depth bound are skipped.
void collectViews(const json& node, const std::string& output, int depth,
                  std::vector<XwaylandView>& views) {
  if (!node.is_object() || depth > kMaxTreeDepth) return;
  std::string here = output;
  if (node.value("type", std::string()) == "output" && node.contains("name") &&
      node["name"].is_string())
    here = node["name"].get<std::string>();
  const auto window = node.find("window");
  if (window != node.end() && window->is_number_unsigned() &&
      node.value("shell", std::string()) == "xwayland" && node.contains("id") &&
      node["id"].is_number_integer()) {
    XwaylandView view;
    view.conId = node["id"].get<int64_t>();
    view.window = window->get<uint32_t>();
    if (const auto pid = node.find("pid"); pid != node.end() && pid->is_number_integer())
      view.pid = pid->get<int64_t>();
    view.output = here;
    if (const auto mode = node.find("fullscreen_mode");
        mode != node.end() && mode->is_number_integer())
      view.fullscreenMode = mode->get<int>();
    views.push_back(std::move(view));
  }
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto list = node.find(children);
    if (list == node.end() || !list->is_array()) continue;
    for (const json& child : *list) collectViews(child, here, depth + 1, views);
  }
}

bool centreInside(const OutputArea& requested, const OutputArea& area) {
  // 64-bit sums keep extreme client positions from overflowing. For an area at x 2560, 1920 wide,
  // a request at 2560 of the same width has its centre at 3520, inside; one at 0 has it at 960,
  // outside. A request without a size is judged by its position alone.
  const int64_t x = int64_t(requested.x) + requested.width / 2;
  const int64_t y = int64_t(requested.y) + requested.height / 2;
  return x >= area.x && x < int64_t(area.x) + area.width && y >= area.y &&
         y < int64_t(area.y) + area.height;
}

// Sway's window manager rewrites _NET_WM_STATE when it maps a window; a full-screen state the
// client set before it had started watching the window is lost then (seen under load). A
// window asking for exactly the output's rectangle still says what it wants.
bool asksForTheArea(const WindowRequest& request, const OutputArea& area) {
  if (!request.requested) return false;
  if (request.fullScreen) return centreInside(*request.requested, area);
  return *request.requested == area;
}

}  // namespace

std::optional<std::vector<XwaylandView>> parseXwaylandViews(const std::string& treeJson) {
  const json tree = json::parse(treeJson, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  std::vector<XwaylandView> views;
  collectViews(tree, "", 0, views);
  return views;
}

std::optional<OutputArea> requestedArea(const std::vector<uint32_t>& normalHints) {
  if (normalHints.size() < 5) return std::nullopt;
  // The words are flags, x, y, width and height. Flags of 12, for instance, mean that the program
  // set both position (4) and size (8).
  const uint32_t flags = normalHints[0];
  if (!(flags & (kUSPosition | kPPosition))) return std::nullopt;
  // The words arrive unsigned but hold signed numbers: 0xFFFFFF80 is -128, a position left of the
  // origin.
  OutputArea area{int32_t(normalHints[1]), int32_t(normalHints[2]), 0, 0};
  if (flags & (kUSSize | kPSize)) {
    area.width = std::max(0, int32_t(normalHints[3]));
    area.height = std::max(0, int32_t(normalHints[4]));
  }
  return area;
}

PlacementPlan planPlacements(const std::vector<PlacementCandidate>& candidates,
                             const std::string& output, const OutputArea& area,
                             const std::set<PlacedWindow>& placed) {
  PlacementPlan plan;
  if (!isPlainOutputName(output)) return plan;
  for (const PlacementCandidate& candidate : candidates) {
    const XwaylandView& view = candidate.view;
    const PlacedWindow key{view.conId, view.window};
    // A window placed once is kept without looking at it again, so one the user later moves away
    // or takes out of full screen is not pulled back.
    if (placed.count(key)) {
      plan.placed.insert(key);
      continue;
    }
    const WindowRequest& request = candidate.request;
    if (!asksForTheArea(request, area)) continue;
    // Only a tree that shows the window full screen on the output makes it placed; a planned move
    // does not.
    if (view.output == output && view.fullscreenMode == 1) {
      plan.placed.insert(key);
      continue;
    }
    // All criteria must match together, so an id that now belongs to another window does not get
    // that window moved. Container 12 with window 4194307 and pid 900 gives [con_id=12 id=4194307
    // pid=900].
    std::string criteria =
        "[con_id=" + std::to_string(view.conId) + " id=" + std::to_string(view.window);
    if (view.pid > 0) criteria += " pid=" + std::to_string(view.pid);
    criteria += "] ";
    // The comma, unlike a semicolon, keeps the criteria in force for the second command, so full
    // screen applies to the window just moved.
    std::string command = view.output == output ? criteria + "fullscreen enable"
                                                : criteria + "move container to output \"" +
                                                      output + "\", fullscreen enable";
    plan.moves.push_back({key, std::move(command)});
  }
  return plan;
}

}  // namespace vorne::wayland::sway
