/*
 * Turns sway's JSON replies into output values and success flags, and builds the command text that
 * places, disables or parks the clean-feed output. placeCommands() and parkCommands() share a
 * scheme: pin the other active outputs where they are, then put ours at the right edge that
 * rightOfOthers() computes. isPlaced() repeats that computation on a fresh list to confirm the
 * result. Names go into commands only after isPlainOutputName() accepts them.
 */
#include "platform/wayland/sway/SwayOutputs.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace vorne::wayland::sway {
namespace {

using nlohmann::json;

std::optional<json> parseJson(const std::string& text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A missing or non-integer value, a fraction included, becomes 0 instead of failing the whole
// list.
int intField(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Escapes nothing, so it relies on callers having checked the name with isPlainOutputName().
std::string quoted(const std::string& name) { return '"' + name + '"'; }

std::string pinCommands(const std::vector<SwayOutput>& outputs, const std::string& ours) {
  std::string commands;
  for (const SwayOutput& output : outputs) {
    if (output.name == ours || !output.active || !isPlainOutputName(output.name)) continue;
    // Each pin ends in "; " because the command for our own output always follows. An output DP-1
    // at the origin gives: output "DP-1" pos 0 0;
    commands += "output " + quoted(output.name) + " pos " + std::to_string(output.rect.x) + " " +
                std::to_string(output.rect.y) + "; ";
  }
  return commands;
}

}  // namespace

std::optional<std::vector<SwayOutput>> parseOutputs(const std::string& text) {
  const auto value = parseJson(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<SwayOutput> outputs;
  for (const json& item : *value) {
    // An entry without a usable name is skipped, and the rest of the list still counts.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
    SwayOutput output;
    output.name = item["name"].get<std::string>();
    output.active = item.value("active", false);
    if (const auto rect = item.find("rect"); rect != item.end() && rect->is_object())
      output.rect = {intField(*rect, "x"), intField(*rect, "y"), intField(*rect, "width"),
                     intField(*rect, "height")};
    outputs.push_back(std::move(output));
  }
  return outputs;
}

bool commandsSucceeded(const std::string& text, std::string* error) {
  const auto value = parseJson(text);
  // An empty array is a failure too, since it confirms no command.
  if (!value || !value->is_array() || value->empty()) {
    if (error) *error = "no command reply";
    return false;
  }
  for (const json& result : *value) {
    if (result.is_object() && result.value("success", false)) continue;
    if (error) {
      *error = result.is_object() && result.contains("error") && result["error"].is_string()
                   ? result["error"].get<std::string>()
                   : "the command failed";
    }
    return false;
  }
  return true;
}

bool isPlainOutputName(const std::string& name) {
  // The empty name needs its own test, because all_of() is true for an empty range.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::optional<std::string> addedOutput(const std::vector<SwayOutput>& before,
                                       const std::vector<SwayOutput>& after) {
  std::set<std::string> known;
  for (const SwayOutput& output : before) known.insert(output.name);
  std::vector<std::string> added;
  for (const SwayOutput& output : after)
    if (!known.count(output.name)) added.push_back(output.name);
  // If a monitor is plugged in at the same moment, two names are new and ours cannot be told from
  // them, so none is returned.
  if (added.size() != 1) return std::nullopt;
  return added.front();
}

int rightOfOthers(const std::vector<SwayOutput>& outputs, const std::string& ours) {
  // Starting at 0 keeps the result from going negative. With DP-1 at x 0, 2560 wide, and a second
  // output at 2560, 1920 wide, the result is 4480.
  int right = 0;
  for (const SwayOutput& output : outputs)
    if (output.name != ours && output.active)
      right = std::max(right, output.rect.x + output.rect.width);
  return right;
}

std::optional<std::string> placeCommands(const std::vector<SwayOutput>& outputs,
                                         const std::string& ours) {
  if (!isPlainOutputName(ours)) return std::nullopt;
  // Beside a DP-1 of 2560 pixels at the origin, our output is put at pos 2560 0, after the pin for
  // DP-1.
  return pinCommands(outputs, ours) + "output " + quoted(ours) + " enable mode " +
         std::to_string(kCleanFeedOutputWidth) + "x" + std::to_string(kCleanFeedOutputHeight) +
         "@60Hz scale 1 transform normal pos " + std::to_string(rightOfOthers(outputs, ours)) +
         " 0";
}

bool isPlaced(const std::vector<SwayOutput>& outputs, const std::string& ours) {
  // Worked out from the new list, so the check also fails if another output has moved or grown
  // meanwhile. Sizes are logical pixels: at scale 2 the output would show as 960x540 and not
  // match.
  const int x = rightOfOthers(outputs, ours);
  return std::any_of(outputs.begin(), outputs.end(), [&](const SwayOutput& output) {
    return output.name == ours && output.active &&
           output.rect == OutputArea{x, 0, kCleanFeedOutputWidth, kCleanFeedOutputHeight};
  });
}

std::optional<std::string> disableCommand(const std::string& ours) {
  if (!isPlainOutputName(ours)) return std::nullopt;
  return "output " + quoted(ours) + " disable";
}

std::optional<std::string> parkCommands(const std::vector<SwayOutput>& outputs,
                                        const std::string& ours) {
  if (!isPlainOutputName(ours)) return std::nullopt;
  // Beside the same 2560-pixel DP-1 this gives an 8x8 output at pos 2560 0. Scale and transform
  // are not mentioned.
  return pinCommands(outputs, ours) + "output " + quoted(ours) + " enable mode " +
         std::to_string(kParkedOutputSize) + "x" + std::to_string(kParkedOutputSize) +
         "@60Hz pos " + std::to_string(rightOfOthers(outputs, ours)) + " 0";
}

}  // namespace vorne::wayland::sway
