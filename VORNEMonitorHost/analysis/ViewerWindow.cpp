/*
 * Recognises which on-screen window shows a viewer's picture on a given display.
 * chooseViewerWindow first filters the window records by visibility and owning process, then asks
 * either framesMatch or isFinalCutViewerWindow, depending on the kind. The title test works on the
 * result of normalisedTitle, whose trimming decodes UTF-8 by hand so that a multi-byte space is
 * removed whole or not at all. The functions keep no state between calls, so equal arguments give
 * equal answers.
 */
#include "analysis/ViewerWindow.h"

#include <array>
#include <cmath>

namespace vorne {
namespace {

// White space and newlines as the window titles' platform trims them: Unicode categories
// Zs, Zl, Zp, the controls U+0009–U+000D and U+0085.
bool isWhiteSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed UTF-8 sequence of `length` bytes at p, or nothing.
std::optional<char32_t> decode(const unsigned char* p, size_t length) {
  // A single byte is a code point only below 0x80; a stray continuation or lead byte yields
  // nothing.
  if (length == 1) return p[0] < 0x80 ? std::optional<char32_t>(p[0]) : std::nullopt;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (length > 4) return std::nullopt;
  // The shift leaves as many leading one bits as the sequence has bytes: for length 3, 0xFF << 5
  // cut to one byte is 0xE0.
  const unsigned char expectedLead = (unsigned char)(0xFF << (8 - length)) & 0xFF;
  if ((p[0] & (unsigned char)~(kLeadMask[length])) != expectedLead) return std::nullopt;
  char32_t c = p[0] & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // The minimum rejects overlong forms: the bytes C0 A0 would decode to 0x20, a plain space, but
  // fall below 0x80. Surrogates and values past U+10FFFF are not code points either.
  if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Trims whole code points only; a malformed byte ends the trimming on that side.
std::string_view trimmed(std::string_view text) {
  auto bytes = [&] { return reinterpret_cast<const unsigned char*>(text.data()); };
  while (!text.empty()) {
    const size_t length = sequenceLength(bytes()[0]);
    // The size check must come before decode, which reads `length` bytes without knowing where the
    // text ends.
    if (length == 0 || length > text.size()) break;
    const auto c = decode(bytes(), length);
    if (!c || !isWhiteSpaceOrNewline(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Walks back over continuation bytes, at most four bytes in total, to find the lead byte. For
    // a trailing U+3000 (E3 80 80) it stops at E3 with length 3, which the lead byte must confirm
    // below.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (bytes()[start] & 0xC0) == 0x80) --start;
    const size_t length = text.size() - start;
    if (sequenceLength(bytes()[start]) != length) break;
    const auto c = decode(bytes() + start, length);
    if (!c || !isWhiteSpaceOrNewline(*c)) break;
    text.remove_suffix(length);
  }
  return text;
}

// Compared with titles already lower-cased, so the Latin entries must stay in lower case to match.
constexpr std::array<std::string_view, 8> kViewerTitlePrefixes = {
    "video:", "video：", "视频:", "视频：", "視訊:", "視訊：", "視頻:", "視頻：",
};

bool hasPositiveSize(const Rect& r) { return r.width() > 0 && r.height() > 0; }

// The viewer spans the display's width and all of its height but for up to 64 points at
// the top and at the bottom.
bool hasViewerGeometry(const Rect& w, const Rect& d) {
  return std::fabs(w.minX() - d.minX()) <= 3 && std::fabs(w.maxX() - d.maxX()) <= 3 &&
         d.minY() - 3 <= w.minY() && w.minY() <= d.minY() + 64 && d.maxY() - 64 <= w.maxY() &&
         w.maxY() <= d.maxY() + 3;
}

}  // namespace

// Only a's size is checked; b needs no check of its own for the edge comparison.
bool framesMatch(const Rect& a, const Rect& b) {
  return hasPositiveSize(a) && std::fabs(a.minX() - b.minX()) <= 2 &&
         std::fabs(a.minY() - b.minY()) <= 2 && std::fabs(a.maxX() - b.maxX()) <= 2 &&
         std::fabs(a.maxY() - b.maxY()) <= 2;
}

std::string normalisedTitle(const std::optional<std::string>& title) {
  if (!title) return {};
  std::string result(trimmed(*title));
  // Bytes of multi-byte UTF-8 sequences are 0x80 or above, so this byte-wise change cannot damage
  // them.
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return result;
}

bool isFinalCutViewerWindow(const std::optional<std::string>& title, bool allowsUntitled,
                            const Rect& windowFrame, const Rect& displayFrame) {
  // An empty window or display is refused before the title counts, as the edge tolerances alone
  // could accept a degenerate rectangle.
  if (!hasPositiveSize(windowFrame) || !hasPositiveSize(displayFrame)) return false;
  const std::string normalised = normalisedTitle(title);
  for (std::string_view prefix : kViewerTitlePrefixes)
    if (normalised.starts_with(prefix)) return hasViewerGeometry(windowFrame, displayFrame);
  if (allowsUntitled && normalised.empty() && framesMatch(windowFrame, displayFrame))
    return hasViewerGeometry(windowFrame, displayFrame);
  return false;
}

ShareableWindowRef chooseViewerWindow(std::span<const ShareableWindowRef> windows,
                                      const std::set<int32_t>& ownerPIDs, ViewerKind kind,
                                      bool allowsUntitled, const Rect& displayFrame) {
  ShareableWindowRef chosen;
  for (const ShareableWindowRef& window : windows) {
    if (!window || !window->isOnScreen || !window->owningApplication ||
        !ownerPIDs.contains(window->owningApplication->processID))
      continue;
    const bool qualifies =
        kind == ViewerKind::finalCutViewer
            ? isFinalCutViewerWindow(window->title, allowsUntitled, window->frame, displayFrame)
            : framesMatch(window->frame, displayFrame);
    if (!qualifies) continue;
    // A second match makes the choice ambiguous, so the search gives up rather than let the order
    // of the windows decide.
    if (chosen) return nullptr;
    chosen = window;
  }
  return chosen;
}

}  // namespace vorne
