// Internals of the window layer shared by its sources; Qt types live here,
// never in the public headers.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLine>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Graphics.h"
#include "platform/ui/View.h"

class QMenu;
class QAction;

namespace ostrel::ui {

class Menu;

// One line to the log (standard error), prefixed with the layer's name.
void logLine(const std::string& text);

QColor toQColor(const Color& c);
QFont toQFont(const Font& font);
inline QRectF toQRect(const Rect& r) { return {r.x, r.y, r.width, r.height}; }
inline Rect fromQRect(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }
inline QString toQString(const std::string& s) { return QString::fromStdString(s); }
// Text laid out for a text block: "\n" breaks the line, and each control
// sign holds a cell as wide as the option sign, where drawControlSign draws it.
inline QString blockLayoutText(const std::string& s) {
  QString q = QString::fromStdString(s);
  q.replace(QChar('\n'), QChar::LineSeparator);
  q.replace(QChar(0x2303), QChar(0x2325));
  return q;
}
// Where the character at `at` is drawn on `line`: its cell's left edge and
// width, from its glyphs, so a sign inside a run of the other direction is
// found where it shows (cursor positions jump at a direction's boundary).
std::optional<Rect> characterCell(const QTextLine& line, int at);
std::uint32_t fromQtModifiers(Qt::KeyboardModifiers modifiers);
Qt::KeyboardModifiers toQtModifiers(std::uint32_t modifiers);
// The appearance the application shows now.
Appearance currentAppearance();

struct Image::Impl {
  QImage image;
  bool isTemplate = false;
};

struct Path::Impl {
  QPainterPath path;
  std::vector<PathElement> elements;
  // Records the elements Qt added from index `from` on.
  void recordFrom(int from);
};

// A copy of `source` blurred by about `radius` pixels (three box passes).
QImage blurred(const QImage& source, double radius);
// Fills `path` (in the painter's coordinates) as a blurred shadow.
void paintShadow(QPainter& p, const QPainterPath& path, const QColor& color, double blur,
                 QPointF offset);

struct Graphics::Impl {
  QPainter& painter;
  Appearance appearance;
};

// The widget of a base view: paints and takes events through its View.
class ViewWidget : public QWidget {
 public:
  explicit ViewWidget(View* view) : view_(view) {}
  void detach() { view_ = nullptr; }
  // The view's own frame size, so menus and layouts give it that room.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  bool event(QEvent*) override;

 private:
  View* view_;
  int clicks_ = 1;
};

struct View::Impl {
  explicit Impl(QWidget* w) : widget(w) {}
  QPointer<QWidget> widget;
  View* owner = nullptr;
  Rect frame;
  View* superview = nullptr;
  std::vector<std::shared_ptr<View>> subviews;
  MenuItem* menuItem = nullptr;  // set while the view is an item's row
  bool hidden = false;
  bool ignoresMouse = false;
  bool attached = false;
  double alpha = 1;
  std::optional<Appearance> appearance;  // this view's own, over the application's
  std::string accessibilityValue;
  std::string accessibilityLabel;  // the last one set on the widget
  bool accessibilityLabelSet = false;
  std::function<void(const Rect&)> onFrameChange;
  std::uint64_t draws = 0;  // for tests: how often it was drawn
};

// Reaches the protected event hooks of views.
struct ViewAccess {
  static void draw(View& v, Graphics& g) {
    ++v.impl_->draws;
    v.draw(g);
  }
  static std::uint64_t draws(const View& v) { return v.impl_->draws; }
  static void layout(View& v) { v.layout(); }
  static void mouseDown(View& v, const MouseEvent& e) { v.mouseDown(e); }
  static void mouseDragged(View& v, const MouseEvent& e) { v.mouseDragged(e); }
  static void mouseUp(View& v, const MouseEvent& e) { v.mouseUp(e); }
  static void mouseMoved(View& v, const MouseEvent& e) { v.mouseMoved(e); }
  static void mouseExited(View& v) { v.mouseExited(); }
  static bool keyDown(View& v, const KeyEvent& e) { return v.keyDown(e); }
  static void windowAttached(View& v) { v.windowAttached(); }
  static void appearanceChanged(View& v) { v.appearanceChanged(); }
  static std::unique_ptr<View::Impl> makeImpl(QWidget* w) { return std::make_unique<View::Impl>(w); }
};

// The toolkit objects behind a menu and an item (MenuWindows.cpp).
QMenu* qmenuOf(const Menu& menu);
QAction* qactionOf(const MenuItem& item);

// Renders a widget (and its children) into an image at `scale`.
Image renderWidget(QWidget* widget, double scale);
// Creates the application when none exists yet (tests build views first).
void ensureApplication();
// A compositor draws see-through windows over what is behind them. Without
// one (a plain X session, Xvfb) their clear parts show black.
bool compositorRunning();
// Cuts a see-through top-level window to its bounds with round corners of
// `radius` where no compositor runs; leaves it whole where one does.
void applyRoundedOutline(QWidget& window, double radius);
// Calls `changed` whenever the appearance changes, while `context` lives.
void observeAppearance(QObject* context, std::function<void()> changed);

}  // namespace ostrel::ui
