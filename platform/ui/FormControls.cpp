/*
 * Adds small form features on top of the Qt widget each View holds: tool tips, layout direction, a
 * link-like push button and a pop-up whose items carry codes. State lives in the Qt widgets and is
 * read back from them, so there is no second copy to keep in step. The pop-up stores a code as the
 * item's user data, and changes made by the program are kept silent except for chooseItem, which
 * reports like a user's choice.
 */
#include "platform/ui/FormControls.h"

#include <QComboBox>
#include <QPalette>
#include <QPushButton>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {

// The cast is unchecked: call it just for views whose widget is a QPushButton, as LinkButton's
// constructor makes it.
QPushButton* pushButton(const View& v) { return static_cast<QPushButton*>(v.impl().widget.data()); }
QComboBox* comboBox(const View& v) { return static_cast<QComboBox*>(v.impl().widget.data()); }

}  // namespace

void setToolTip(View& view, const std::string& toolTip) {
  if (view.impl().widget) view.impl().widget->setToolTip(toQString(toolTip));
}

std::string toolTip(const View& view) {
  return view.impl().widget ? view.impl().widget->toolTip().toStdString() : std::string();
}

void setLayoutRightToLeft(View& view, bool rightToLeft) {
  if (view.impl().widget)
    view.impl().widget->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
}

bool isLayoutRightToLeft(const View& view) {
  return view.impl().widget && view.impl().widget->layoutDirection() == Qt::RightToLeft;
}

// LinkButton

LinkButton::LinkButton(std::string title, Font font)
    : View((ensureApplication(), ViewAccess::makeImpl(new QPushButton(toQString(title))))) {
  QPushButton* b = pushButton(*this);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // No bezel and no padding: only the title, as a link.
  b->setStyleSheet("QPushButton { border: none; padding: 0px; background: transparent; }");
  QPalette palette = b->palette();
  // The accent colour is looked up here once, for the appearance current at creation.
  palette.setColor(QPalette::ButtonText, toQColor(semanticColor(SemanticColor::Accent, currentAppearance())));
  b->setPalette(palette);
  setFont(font);
}

void LinkButton::setTitle(const std::string& title) {
  pushButton(*this)->setText(toQString(title));
  pushButton(*this)->adjustSize();
}
std::string LinkButton::title() const { return pushButton(*this)->text().toStdString(); }
void LinkButton::setFont(const Font& font) {
  pushButton(*this)->setFont(toQFont(font));
  pushButton(*this)->adjustSize();
}
void LinkButton::setTextColor(Color color) {
  QPushButton* b = pushButton(*this);
  QPalette palette = b->palette();
  palette.setColor(QPalette::ButtonText, toQColor(color));
  b->setPalette(palette);
  // The style sheet's colour wins over the palette once the button is polished.
  const QColor q = toQColor(color);
  // A new style sheet replaces the earlier one whole, so the border, padding and background rules
  // are repeated along with the colour.
  b->setStyleSheet(QString("QPushButton { border: none; padding: 0px; background: transparent; color: rgba(%1, %2, %3, %4); }")
                       .arg(q.red()).arg(q.green()).arg(q.blue()).arg(q.alphaF()));
}
Size LinkButton::fittingSize() const {
  QPushButton* b = pushButton(*this);
  // Polishing applies the style sheet and font first; otherwise the hint of a button not yet shown
  // could include the usual padding.
  b->ensurePolished();
  const QSize hint = b->sizeHint();
  return {static_cast<double>(hint.width()), static_cast<double>(hint.height())};
}
void LinkButton::setAction(std::function<void(LinkButton&)> action) {
  QPushButton* b = pushButton(*this);
  // Drops what was connected to clicked before, so actions replace one another instead of piling
  // up; an empty action leaves none.
  QObject::disconnect(b, &QAbstractButton::clicked, nullptr, nullptr);
  if (action) QObject::connect(b, &QAbstractButton::clicked, b, [this, action] { action(*this); });
}
void LinkButton::performClick() { pushButton(*this)->click(); }

// ItemPopUpButton

ItemPopUpButton::ItemPopUpButton() = default;

void ItemPopUpButton::addItem(const std::string& title, std::optional<std::string> code) {
  QComboBox* c = comboBox(*this);
  // Qt selects the first item added to an empty combo box and signals it; the block keeps filling
  // the list from looking like a choice.
  const QSignalBlocker block(c);
  c->addItem(toQString(title), code ? QVariant(toQString(*code)) : QVariant());
}

void ItemPopUpButton::addSeparator() {
  QComboBox* c = comboBox(*this);
  const QSignalBlocker block(c);
  // A separator takes an index like other items: after "A", a separator and "B", itemCount() is 3
  // and "B" is at 2.
  c->insertSeparator(c->count());
}

int ItemPopUpButton::itemCount() const { return comboBox(*this)->count(); }

std::string ItemPopUpButton::itemTitle(int index) const {
  return comboBox(*this)->itemText(index).toStdString();
}

std::optional<std::string> ItemPopUpButton::itemCode(int index) const {
  QComboBox* c = comboBox(*this);
  if (index < 0 || index >= c->count() || isSeparator(index)) return std::nullopt;
  const QVariant data = c->itemData(index);
  // An item added without a code holds an invalid QVariant, which is told apart here from a code
  // that is an empty string.
  if (!data.isValid() || data.typeId() != QMetaType::QString) return std::nullopt;
  return data.toString().toStdString();
}

bool ItemPopUpButton::isSeparator(int index) const {
  QComboBox* c = comboBox(*this);
  // Qt marks its combo box separators with this text under the accessible description role.
  return index >= 0 && index < c->count() &&
         c->itemData(index, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
}

void ItemPopUpButton::chooseItem(int index) {
  QComboBox* c = comboBox(*this);
  if (index < 0 || index >= c->count() || isSeparator(index)) return;
  {
    // The block must end before the emit below, or activated would be swallowed too. Listeners
    // thus hear one activated signal, even when the index was already current.
    const QSignalBlocker block(c);
    c->setCurrentIndex(index);
  }
  emit c->activated(index);
}

}  // namespace ostrel::ui
