/*
 * Builds the tray panel from Qt widgets and sets the application's colours and style. The
 * constructor creates the rows once, in their order on screen; render() then fills, shows or hides
 * them to match a PanelContent. User input travels the other way: the controls call the functions
 * in PanelActions, and the panel changes no model itself. The height needed depends on which rows
 * are shown and how their text wraps, so contentHeight() is to be read after render().
 */
#include "app/tray/HostPanel.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "app/tray/PanelTranslation.h"
#include "app/tray/TraySymbols.h"
#include "app/tray/WebAccessView.h"

namespace vorne::tray {
namespace {

// Equal to HostApplicationDelegate::kPanelWidth; the two have to change together. With kPadding on
// both sides, 350 - 2 * 18 = 314 pixels remain for a row.
constexpr int kWidth = 350;
constexpr int kPadding = 18;
constexpr int kSpacing = 14;
constexpr int kSymbolSize = 14;

// The length is passed along because a string_view need not end in a null character.
QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// The system's text styles, relative to the desktop's font: the title a few points larger
// and semibold, callout the body size, caption a point smaller (never below 8 pt, which
// stays legible where macOS would go smaller).
QFont scaled(const QFont& base, double points, int weight) {
  QFont font = base;
  // Qt reports a point size of -1 for a font that was set in pixels, hence the second branch. In
  // points, a base of 10 gives a title of 13, and a base of 8.5 gives a caption of 8 rather than
  // 7.5.
  if (base.pointSizeF() > 0) {
    font.setPointSizeF(qMax(8.0, base.pointSizeF() + points));
  } else {
    // One point counts as 4/3 pixel and the cast drops the fraction: the title's 3 points add 4
    // pixels, the caption's -1 takes off 1. The floor of 11 is about 8 points.
    font.setPixelSize(qMax(11, base.pixelSize() + static_cast<int>(points * 4 / 3)));
  }
  font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

// Works on a copy of the widget's palette, so the roles not named here keep their colours.
void setColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

QLabel* label(QWidget* parent, const QFont& font, const QColor& color, bool wrap) {
  auto* result = new QLabel(parent);
  result->setFont(font);
  setColor(result, color);
  result->setWordWrap(wrap);
  // Left to itself a QLabel guesses whether its text is markup; as plain text, a message
  // containing angle brackets appears exactly as it was written.
  result->setTextFormat(Qt::PlainText);
  return result;
}

// "影片源 W × H": the prefix is the panel's, the numbers are not.
QString translatedSize(const std::string& sizeText) {
  const std::string_view prefix = panelText::sizePrefix;
  // A search from the end limited to position 0 can match only at the start, so this asks whether
  // the text begins with the prefix. Text that does not is shown untranslated.
  if (sizeText.rfind(prefix, 0) != 0) return text(sizeText);
  return translatedPanelText(prefix) + text(std::string_view(sizeText).substr(prefix.size()));
}

}  // namespace

void applyTrayStyle(QApplication& application) {
  // create() returns null when the style is not available; the application then keeps the style it
  // has. The application takes ownership of the style it is given.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
    application.setStyle(fusion);
  QPalette palette;
  palette.setColor(QPalette::Window, colors::background);
  palette.setColor(QPalette::WindowText, colors::text);
  palette.setColor(QPalette::Base, colors::control);
  palette.setColor(QPalette::AlternateBase, colors::background);
  palette.setColor(QPalette::Text, colors::text);
  palette.setColor(QPalette::Button, colors::control);
  palette.setColor(QPalette::ButtonText, colors::text);
  palette.setColor(QPalette::Highlight, colors::accent);
  palette.setColor(QPalette::HighlightedText, Qt::black);
  palette.setColor(QPalette::ToolTipBase, colors::background);
  palette.setColor(QPalette::ToolTipText, colors::text);
  palette.setColor(QPalette::PlaceholderText, colors::secondaryText);
  palette.setColor(QPalette::Light, colors::divider);
  palette.setColor(QPalette::Midlight, colors::divider);
  palette.setColor(QPalette::Mid, colors::divider);
  palette.setColor(QPalette::Dark, colors::background.darker(130));
  palette.setColor(QPalette::Shadow, Qt::black);
  palette.setColor(QPalette::Link, colors::accent);
  // The calls above set a role for all colour groups at once, the disabled one included, so these
  // exceptions have to come after them.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, colors::secondaryText);
  application.setPalette(palette);
  // Rounded, padded buttons like the rest of the desktop's dark panels; the permission
  // button carries the accent: it is the one thing the user has to do.
  application.setStyleSheet(
      QStringLiteral(
          "QPushButton { padding: 4px 14px; border-radius: 5px; border: 1px solid %1;"
          "  background: %2; color: %3; }"
          "QPushButton:hover { background: %4; }"
          "QPushButton:pressed { background: %1; }"
          "QPushButton#permissionButton { background: %5; color: black; border-color: %5; }"
          "QPushButton#permissionButton:hover { background: %6; }")
          .arg(colors::divider.name(), colors::control.name(), colors::text.name(),
               colors::control.lighter(125).name(), colors::accent.name(),
               colors::accent.lighter(115).name()));
}

HostPanel::HostPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HostPanel"));
  setAutoFillBackground(true);
  setFixedWidth(kWidth);
  const QFont base = QApplication::font();
  const QFont titleFont = scaled(base, 3, QFont::DemiBold);
  const QFont calloutFont = scaled(base, 0, QFont::Normal);
  const QFont captionFont = scaled(base, -1, QFont::Normal);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(kSpacing);
  // The layout puts no size limits on the panel: the width is fixed above, and the height is left
  // to the owner, who can ask contentHeight().
  stack->setSizeConstraint(QLayout::SetNoConstraint);

  auto* header = new QHBoxLayout;
  title_ = label(this, titleFont, colors::text, false);
  title_->setText(translatedPanelText(panelText::title));
  version_ = label(this, captionFont, colors::secondaryText, false);
  header->addWidget(title_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  header->addWidget(version_, 0, Qt::AlignVCenter);
  stack->addLayout(header);

  checkRow_ = new QWidget(this);
  auto* checkLayout = new QHBoxLayout(checkRow_);
  checkLayout->setContentsMargins(0, 0, 0, 0);
  checkLayout->setSpacing(6);
  checkIcon_ = new QLabel(checkRow_);
  checkTitle_ = label(checkRow_, calloutFont, colors::secondaryText, false);
  checkLayout->addWidget(checkIcon_, 0, Qt::AlignVCenter);
  checkLayout->addWidget(checkTitle_, 1, Qt::AlignVCenter);
  stack->addWidget(checkRow_);

  pickerRow_ = new QWidget(this);
  auto* pickerLayout = new QHBoxLayout(pickerRow_);
  pickerLayout->setContentsMargins(0, 0, 0, 0);
  pickerLayout->setSpacing(8);
  pickerTitle_ = label(pickerRow_, calloutFont, colors::text, false);
  pickerTitle_->setText(translatedPanelText(panelText::pickerTitle));
  picker_ = new QComboBox(pickerRow_);
  picker_->setFont(calloutFont);
  picker_->setObjectName(QStringLiteral("editorPicker"));
  pickerLayout->addWidget(pickerTitle_, 0, Qt::AlignVCenter);
  pickerLayout->addWidget(picker_, 1, Qt::AlignVCenter);
  pickerTitle_->setBuddy(picker_);
  stack->addWidget(pickerRow_);

  // Wrapping labels like this one make the panel's height depend on its width.
  status_ = label(this, calloutFont, colors::text, true);
  status_->setObjectName(QStringLiteral("status"));
  stack->addWidget(status_);

  noteRow_ = new QWidget(this);
  auto* noteLayout = new QHBoxLayout(noteRow_);
  noteLayout->setContentsMargins(0, 0, 0, 0);
  noteLayout->setSpacing(6);
  noteIcon_ = new QLabel(noteRow_);
  note_ = label(noteRow_, captionFont, colors::accent, true);
  noteLayout->addWidget(noteIcon_, 0, Qt::AlignTop);
  noteLayout->addWidget(note_, 1);
  stack->addWidget(noteRow_);

  size_ = label(this, captionFont, colors::secondaryText, false);
  stack->addWidget(size_);

  permission_ = new QPushButton(translatedPanelText(panelText::permissionButton), this);
  permission_->setObjectName(QStringLiteral("permissionButton"));
  permission_->setFont(calloutFont);
  // Maximum keeps the button from growing wider than its text needs.
  permission_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  stack->addWidget(permission_, 0, Qt::AlignLeft);

  hint_ = label(this, captionFont, colors::secondaryText, true);
  stack->addWidget(hint_);

  browserViewer_ = new WebAccessView(this);
  browserViewer_->setObjectName(QStringLiteral("browserViewer"));
  stack->addWidget(browserViewer_);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::NoFrame);
  divider->setFixedHeight(1);
  // With no frame, the filled background is all that is drawn: a line one pixel high in the Window
  // colour set below.
  divider->setAutoFillBackground(true);
  QPalette dividerPalette = divider->palette();
  dividerPalette.setColor(QPalette::Window, colors::divider);
  divider->setPalette(dividerPalette);
  stack->addWidget(divider);

  auto* footer = new QHBoxLayout;
  footer_ = label(this, captionFont, colors::secondaryText, false);
  footer_->setText(translatedPanelText(panelText::footer));
  quit_ = new QPushButton(translatedPanelText(panelText::quit), this);
  quit_->setObjectName(QStringLiteral("quitButton"));
  quit_->setFont(calloutFont);
  footer->addWidget(footer_, 0, Qt::AlignVCenter);
  footer->addStretch(1);
  footer->addWidget(quit_, 0, Qt::AlignVCenter);
  stack->addLayout(footer);
  // Takes up any surplus height, so that the rows stay together at the top instead of spreading
  // out.
  stack->addStretch(1);

  // activated is emitted for a user's choice, not for setCurrentIndex() in render(), and also when
  // the current row is chosen again. Row 0 jumps back to the last rendered index at once, yet the
  // action is still told of it. Any other row stays displayed until the next render().
  QObject::connect(picker_, &QComboBox::activated, this, [this](int row) {
    if (row == 0) picker_->setCurrentIndex(content_.pickerIndex);  // "请选择" changes nothing
    if (actions_.choosePickerRow) actions_.choosePickerRow(row);
  });
  // The lambda looks at actions_ when the click comes, so setActions() may be called after
  // construction; until then clicks do nothing.
  QObject::connect(permission_, &QPushButton::clicked, this, [this] {
    if (actions_.openPermissionSettings) actions_.openPermissionSettings();
  });
  QObject::connect(quit_, &QPushButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });

  // Brings the new widgets in line with the default content. Here the argument is content_ itself,
  // so the rows compare as unchanged and only the count test in render() can fill the picker.
  render(content_);
}

void HostPanel::setActions(PanelActions actions) { actions_ = std::move(actions); }

void HostPanel::setFramed(bool framed) {
  framed_ = framed;
  update();
}

void HostPanel::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!framed_) return;
  QPainter painter(this);
  painter.setPen(colors::divider);
  // A one-pixel outline extends one pixel beyond the rectangle's width and height. Shrunk by 1, a
  // panel 350 wide is outlined on columns 0 to 349; without that the right and bottom edges would
  // be cut off.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void HostPanel::render(const PanelContent& content) {
  // Has to be worked out before content_ is overwritten, or the comparison would never find a
  // difference.
  const bool rowsChanged = content.pickerRows != content_.pickerRows;
  content_ = content;
  version_->setText(translatedPanelText(content.version));

  checkRow_->setVisible(content.editorRow == PanelContent::EditorRow::check);
  checkTitle_->setText(QString::fromStdString(content.checkTitle));

  pickerRow_->setVisible(content.editorRow == PanelContent::EditorRow::picker);
  {
    // Refilling the picker changes its current index several times; blocked for this scope, those
    // signals cannot pass for a choice.
    const QSignalBlocker quiet(picker_);
    // An unchanged list is left standing rather than rebuilt at each render. The count test also
    // catches a picker that does not yet hold the rows content_ describes, as on the first call.
    if (rowsChanged || picker_->count() != static_cast<int>(content.pickerRows.size())) {
      picker_->clear();
      for (const auto& row : content.pickerRows) picker_->addItem(translatedPanelText(row));
    }
    // Set even when the rows are unchanged, which also takes back a choice the new content does
    // not confirm.
    picker_->setCurrentIndex(content.pickerIndex);
  }

  status_->setText(QString::fromStdString(content.status));
  noteRow_->setVisible(content.note.has_value());
  // Emptied as well as hidden, so that no old note stays behind in the label.
  note_->setText(content.note ? QString::fromStdString(*content.note) : QString());
  size_->setVisible(content.sizeText.has_value());
  size_->setText(content.sizeText ? translatedSize(*content.sizeText) : QString());
  // The button and the hint depend on the same action value, so at most one of them shows; any
  // other value hides both.
  permission_->setVisible(content.action == PanelContent::Action::permissionButton);
  hint_->setVisible(content.action == PanelContent::Action::hint);
  hint_->setText(QString::fromStdString(content.hint));
  footer_->setText(translatedPanelText(content.footer));
  browserViewer_->setAccess(content.browserViewer);
  drawSymbols();
}

// The pixmaps are made for the scale of the current screen, so they are drawn again at each render
// and each time the panel is shown.
void HostPanel::drawSymbols() {
  const qreal ratio = devicePixelRatioF();
  checkIcon_->setPixmap(
      symbolPixmap(Symbol::checkCircle, colors::secondaryText, kSymbolSize, ratio));
  noteIcon_->setPixmap(symbolPixmap(Symbol::pauseCircle, colors::accent, kSymbolSize, ratio));
}

void HostPanel::showEvent(QShowEvent* event) {
  // The screen, and with it the scale, is known now: draw the symbols sharp for it.
  drawSymbols();
  QWidget::showEvent(event);
}

// With wrapped text the plain size hint is not enough, so the height is computed for the fixed
// width. Hidden rows take no space in it.
int HostPanel::contentHeight() const {
  return layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                       : layout()->totalSizeHint().height();
}

// Lists the texts in screen order, without those of the browser viewer. The picker gives three
// entries: its title, its rows and its current row. With rows A and B and B chosen, the last two
// are "[A|B]" and "=B".
QStringList HostPanel::visibleTexts() const {
  QStringList texts;
  auto add = [&](QWidget* widget, const QString& value) {
    // isVisibleTo(this) asks whether the widget would show if the panel did, so the list is right
    // even while the panel is closed. A label in a hidden row counts as hidden.
    if (widget->isVisibleTo(this) && !value.isEmpty()) texts << value;
  };
  add(title_, title_->text());
  add(version_, version_->text());
  add(checkTitle_, checkTitle_->text());
  if (pickerRow_->isVisibleTo(this)) {
    texts << pickerTitle_->text();
    QStringList rows;
    for (int i = 0; i < picker_->count(); ++i) rows << picker_->itemText(i);
    texts << QStringLiteral("[%1]").arg(rows.join(QStringLiteral("|")));
    texts << QStringLiteral("=%1").arg(picker_->currentText());
  }
  add(status_, status_->text());
  add(note_, note_->text());
  add(size_, size_->text());
  add(permission_, permission_->text());
  add(hint_, hint_->text());
  add(footer_, footer_->text());
  add(quit_, quit_->text());
  return texts;
}

}  // namespace vorne::tray
