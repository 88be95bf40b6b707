// The panel's own texts in the user's language: the Chinese originals, or the English
// translation (Qt Linguist, translations/vorne-monitor_en.ts) when the locale names another
// language. The status texts are not translated: they are the host's, and the same words
// travel to the tablet.
//
// Thread: the main (Qt) thread.
#pragma once

#include <string_view>

#include <QString>

namespace vorne::tray {

// Loads the English translation into the application when `wantsEnglishPanel` says so for
// the process's locale. Call once, after the QApplication exists.
void installPanelTranslation();

// One of the panel's texts (panelText::...) as the user reads it.
QString translatedPanelText(std::string_view chinese);

}  // namespace vorne::tray
