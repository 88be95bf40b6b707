/*
 * Checks the small values by which the host tells editors apart and names what it captures:
 * MonitorEditor, EditorSelection and MonitorSource. Most tests walk a table, one row per case, and
 * put the row's name into the failure text. The editor tests come first because the rest builds on
 * them: a selection holds an optional editor, and a source made by a factory takes its editor, id,
 * name and input kind from the factory and the payload passed in. The last tests cover how a
 * source shares ownership of its window.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "editors/EditorSelection.h"
#include "editors/MonitorEditor.h"
#include "editors/MonitorSource.h"

namespace vorne {
namespace {

TEST(MonitorEditorTest, CasesCarryTheirNamesAndFlagsInOrder) {
  struct Row {
    MonitorEditor editor;
    const char* raw;
    const char* title;
    const char* shortName;
    bool hasDisplayOutput;
    bool usesExternalViewer;
  };
  // Rows stand in the order of allCases(), since the loop pairs the two by index. A new editor
  // needs its row at the same position.
  const Row rows[] = {
      {MonitorEditor::resolve, "resolve", "达芬奇", "Resolve", true, false},
      {MonitorEditor::jianying, "jianying", "剪映", "剪映", false, false},
      {MonitorEditor::premiere, "premiere", "Premiere Pro", "Premiere Pro", true, true},
      {MonitorEditor::finalCut, "finalCut", "Final Cut Pro", "Final Cut Pro", true, true},
  };
  const auto all = MonitorEditor::allCases();
  // Stops the test on a size mismatch, as the loop would otherwise read past the end of rows.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(all[i], row.editor);
    EXPECT_EQ(row.editor.rawValue(), row.raw);
    EXPECT_EQ(row.editor.id(), row.raw);
    EXPECT_EQ(row.editor.title(), row.title);
    EXPECT_EQ(row.editor.shortName(), row.shortName);
    EXPECT_EQ(row.editor.hasDisplayOutput(), row.hasDisplayOutput);
    EXPECT_EQ(row.editor.usesExternalViewer(), row.usesExternalViewer);
    EXPECT_EQ(MonitorEditor::fromRawValue(row.raw), row.editor);
  }
  // The order is not that of the raw values: as text "finalCut" sorts before "resolve", yet here
  // resolve is the smaller.
  EXPECT_LT(MonitorEditor(MonitorEditor::resolve), MonitorEditor(MonitorEditor::finalCut));
  // Needs the hash and equality to agree with each other; four different editors must stay four
  // entries.
  std::unordered_set<MonitorEditor> set(all.begin(), all.end());
  EXPECT_EQ(set.size(), 4u);
}

// The lookup takes the exact raw value only. Neither another case, a space at either end nor a
// short name such as "Resolve" is accepted, and the empty string gives no editor.
TEST(MonitorEditorTest, RawValuesAreCaseSensitive) {
  for (const char* raw : {"Resolve", "RESOLVE", "Jianying", "finalcut", "FinalCut", "Premiere", "",
                          " resolve", "resolve "}) {
    EXPECT_FALSE(MonitorEditor::fromRawValue(raw).has_value()) << raw;
  }
}

TEST(MonitorEditorTest, BundleIdentifierRule) {
  using E = MonitorEditor;
  struct Row {
    const char* bundleIdentifier;
    std::vector<E> matching;  // every editor not listed must not match
  };
  // Case never matters in these rows, but how much of the identifier must agree differs. Resolve
  // accepts whatever follows its prefix ("...ResolveLite"). Jianying wants the whole identifier,
  // so ".helper" fails. Premiere wants the whole or a dot next: "premierepro.24" matches,
  // "premiereproX" does not. Final Cut accepts two whole identifiers, so "finalcutapp.trial"
  // fails.
  const Row rows[] = {
      {"com.blackmagic-design.DaVinciResolve", {E::resolve}},
      {"COM.BLACKMAGIC-DESIGN.DAVINCIRESOLVE", {E::resolve}},
      {"com.blackmagic-design.DaVinciResolveLite", {E::resolve}},
      {"com.blackmagic-design.davinciresolve.studio", {E::resolve}},
      {"com.blackmagic-design.davinci", {}},
      {"com.lemon.lvpro", {E::jianying}},
      {"COM.Lemon.LVPro", {E::jianying}},
      {"com.lemon.lvpro.helper", {}},
      {"com.lemon.lvpr", {}},
      {"com.adobe.PremierePro", {E::premiere}},
      {"com.adobe.premierepro.24", {E::premiere}},
      {"com.adobe.PremierePro.", {E::premiere}},
      {"com.adobe.premiereproX", {}},
      {"com.adobe.premiere", {}},
      {"com.apple.FinalCut", {E::finalCut}},
      {"com.apple.FinalCutApp", {E::finalCut}},
      {"com.apple.finalcutpro", {}},
      {"com.apple.finalcutapp.trial", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    // Tries each identifier on each editor, 19 rows by 4 editors, so one claimed by a second
    // editor fails too.
    for (MonitorEditor editor : MonitorEditor::allCases()) {
      const bool expected =
          std::find(row.matching.begin(), row.matching.end(), editor) != row.matching.end();
      EXPECT_EQ(editor.matches(std::string_view(row.bundleIdentifier)), expected)
          << row.bundleIdentifier << " / " << editor.rawValue();
    }
  }
  // An absent identifier is a case apart from the empty string in the table; neither may match an
  // editor.
  for (MonitorEditor editor : MonitorEditor::allCases()) {
    EXPECT_FALSE(editor.matches(std::optional<std::string>()))
        << "an application without an identifier";
  }
  EXPECT_TRUE(MonitorEditor(E::jianying).matches(std::optional<std::string>("com.lemon.lvpro")));
}

// Compares the texts whole, so a change of wording or punctuation in a hint has to be made here as
// well.
TEST(MonitorEditorTest, HintsAreTheFixedTexts) {
  EXPECT_EQ(MonitorEditor(MonitorEditor::resolve).hint(),
            "首次使用：在达芬奇「工作区 → 纯净视频信号满屏输出」选择 VORNE Clean Feed。");
  EXPECT_EQ(MonitorEditor(MonitorEditor::jianying).hint(),
            "使用剪映独立播放器。切换工程后会自动恢复；缩小播放器会降低源清晰度。");
  // The adjacent literals join into one string; the space after "Adobe" at the break is part of
  // the text.
  EXPECT_EQ(
      MonitorEditor(MonitorEditor::premiere).hint(),
      "首次使用：Premiere「设置 → 播放」启用 Mercury Transmit，选择 VORNE 虚拟显示器对应的 Adobe "
      "Monitor，并取消「在后台时禁用视频输出」。");
  EXPECT_EQ(MonitorEditor(MonitorEditor::finalCut).hint(),
            "在 Final Cut Pro「窗口 → 在第二显示器上显示 → 检视器」打开副屏检视器。VORNE "
            "自动识别实体副屏或虚拟副屏。");
  EXPECT_EQ(kNoEditorTitle, "剪辑软件");
}

TEST(EditorSelectionTest, StartsWithNothingSelected) {
  EditorSelection selection;
  EXPECT_FALSE(selection.selected.has_value());
  selection.selected = MonitorEditor::premiere;
  // Equality follows the selected editor, so a set selection differs from an empty one.
  EXPECT_NE(selection, EditorSelection{});
  EXPECT_EQ(selection, EditorSelection{MonitorEditor::premiere});
}

TEST(MonitorSourceTest, SourcesOfTheHostModelAreNamedByTheirPayload) {
  // The window number 4711 and the display number 3 below reappear in the expected ids.
  auto window = std::make_shared<const ShareableWindow>(
      ShareableWindow{4711, "Player", Rect(0, 0, 640, 360), true, nullptr});
  auto display = std::make_shared<const ShareableDisplay>(
      ShareableDisplay{3, Rect(1920, 0, 1920, 1080), 1920, 1080});
  auto app = std::make_shared<const ShareableApplication>(
      ShareableApplication{77, "com.adobe.PremierePro", "Premiere"});
  const FinalCutRoute::Display route{3, Rect(1920, 0, 1920, 1080), false, true};

  struct Row {
    MonitorSource source;
    const char* id;
    const char* name;
    MonitorEditor editor;
    MonitorSource::Input::Kind kind;
  };
  // An id is a prefix plus the payload's number. A clean feed also puts in the editor's raw value,
  // so Premiere and Resolve on the same display 3 stay apart as "clean-premiere-3" and
  // "clean-resolve-3". Its name starts with the editor's title, not the short name: "达芬奇成片", not
  // "Resolve成片".
  const Row rows[] = {
      {MonitorSource::jianyingPlayer(window), "window-4711", "剪映影片", MonitorEditor::jianying,
       MonitorSource::Input::Kind::jianyingPlayer},
      {MonitorSource::finalCutViewer(window, route), "fcp-4711", "Final Cut Pro 成片",
       MonitorEditor::finalCut, MonitorSource::Input::Kind::finalCutViewer},
      {MonitorSource::cleanFeed(MonitorEditor::premiere, display, {app}), "clean-premiere-3",
       "Premiere Pro成片", MonitorEditor::premiere, MonitorSource::Input::Kind::cleanFeed},
      {MonitorSource::cleanFeed(MonitorEditor::resolve, display, {}), "clean-resolve-3",
       "达芬奇成片", MonitorEditor::resolve, MonitorSource::Input::Kind::cleanFeed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.source.id, row.id);
    EXPECT_EQ(row.source.name, row.name);
    EXPECT_EQ(row.source.editor, row.editor);
    EXPECT_EQ(row.source.input.kind(), row.kind);
  }

  // Asking an input for a type it does not hold gives null. The viewer carries a window, but that
  // does not make it a plain Window input.
  const auto& viewer = rows[1].source.input;
  ASSERT_NE(viewer.as<MonitorSource::Input::FinalCutViewer>(), nullptr);
  // Compares shared pointers, so the source must hold the very same window object, not an equal
  // copy.
  EXPECT_EQ(viewer.as<MonitorSource::Input::FinalCutViewer>()->window, window);
  EXPECT_EQ(viewer.as<MonitorSource::Input::FinalCutViewer>()->display, route);
  EXPECT_EQ(viewer.as<MonitorSource::Input::Window>(), nullptr);
  const auto* feed = rows[2].source.input.as<MonitorSource::Input::CleanFeed>();
  ASSERT_NE(feed, nullptr);
  EXPECT_EQ(feed->display, display);
  // Guards the index into applications on the next line.
  ASSERT_EQ(feed->applications.size(), 1u);
  EXPECT_EQ(feed->applications[0]->processID, 77);
}

TEST(MonitorSourceTest, SourceKeepsItsPayloadAlive) {
  // Watches the window without owning it, so that expired() tells whether the source still holds
  // it.
  std::weak_ptr<const ShareableWindow> weak;
  std::optional<MonitorSource> source;
  {
    // This pointer ends with the block, which leaves the source as the only possible owner.
    auto window = std::make_shared<const ShareableWindow>(
        ShareableWindow{9, std::nullopt, Rect(), false, nullptr});
    weak = window;
    source = MonitorSource::jianyingPlayer(window);
  }
  EXPECT_FALSE(weak.expired());
  // Dropping the source must free the window; a reference kept anywhere else would leave weak
  // alive.
  source.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(MonitorSourceTest, OtherInputsExistForTheCapture) {
  const MonitorSource pattern{"pattern", "测试图", MonitorSource::Input::pattern(),
                              MonitorEditor::resolve};
  EXPECT_EQ(pattern.input.kind(), MonitorSource::Input::Kind::pattern);
  auto window = std::make_shared<const ShareableWindow>();
  // A plain window and a Jianying player can carry the same window, and only the kind tells them
  // apart.
  EXPECT_EQ(MonitorSource::Input::window(window).kind(), MonitorSource::Input::Kind::window);
  MonitorSource reassigned = MonitorSource::jianyingPlayer(window);
  reassigned.editor = MonitorEditor::premiere;  // the editor may be reassigned
  EXPECT_EQ(reassigned.editor, MonitorEditor::premiere);
}

}  // namespace
}  // namespace vorne
