/*
 * Picks the panel's language once from the process's environment, then looks texts up one at a
 * time. Lookups give English only after installPanelTranslation has installed the translator;
 * without it, or for a text it lacks, Qt hands back the Chinese key itself.
 */
#include "app/tray/PanelTranslation.h"

#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QTranslator>

#include "app/tray/PanelContent.h"

namespace vorne::tray {
namespace {

constexpr const char* kContext = "VornePanel";

// What lupdate extracts; the panel looks the texts up by these very strings.
[[maybe_unused]] constexpr const char* kTranslatable[] = {
    QT_TRANSLATE_NOOP("VornePanel", "VORNE 监看"),
    QT_TRANSLATE_NOOP("VornePanel", "剪辑软件"),
    QT_TRANSLATE_NOOP("VornePanel", "请选择"),
    QT_TRANSLATE_NOOP("VornePanel", "影片源 "),
    QT_TRANSLATE_NOOP("VornePanel", "打开录屏权限"),
    QT_TRANSLATE_NOOP("VornePanel", "iPad 自动发现并连接"),
    QT_TRANSLATE_NOOP("VornePanel", "自动发现不可用 · 在 iPad 输入地址连接"),
    QT_TRANSLATE_NOOP("VornePanel", "退出"),
    QT_TRANSLATE_NOOP("VornePanel", "开发版"),
};

std::string localeName() {
  // POSIX order: LC_ALL overrides LC_MESSAGES, which overrides LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset: an empty LC_ALL lets LANG decide.
    if (value && *value) return value;
  }
  return {};
}

}  // namespace

void installPanelTranslation() {
  if (!wantsEnglishPanel(localeName())) return;
  // Static because Qt keeps only the pointer, so the translator must outlive this call.
  static QTranslator translator;
  if (translator.load(QStringLiteral(":/vorne/i18n/vorne-monitor_en.qm")))
    QCoreApplication::installTranslator(&translator);
}

QString translatedPanelText(std::string_view chinese) {
  // translate() needs a terminated string, which a string_view does not promise.
  const std::string key(chinese);
  return QCoreApplication::translate(kContext, key.c_str());
}

}  // namespace vorne::tray
