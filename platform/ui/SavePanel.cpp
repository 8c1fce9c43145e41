/*
 * Wraps a non-modal QFileDialog that is set up once in the constructor and shown by begin().
 * However the dialog ends, by the user, save() or cancel(), its finished signal leads to one
 * handler, which clears the current panel and queues the completion on the event loop.
 */
#include "platform/ui/SavePanel.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <cmath>

#include "platform/ui/Internal.h"

namespace ostrel::ui {

namespace {
// Not owned. A panel clears it only while it still points to that panel, so an earlier panel's end
// leaves a later one current.
SavePanel* gCurrent = nullptr;
}

struct SavePanel::Impl {
  std::unique_ptr<QFileDialog> dialog;
  std::function<void(std::optional<std::string>)> completion;
};

SavePanel::SavePanel(SavePanelOptions options) : impl_(std::make_unique<Impl>()) {
  ensureApplication();
  impl_->dialog = std::make_unique<QFileDialog>(nullptr, toQString(options.title),
                                                toQString(options.directory));
  QFileDialog* d = impl_->dialog.get();
  // Qt's own dialog is made of widgets, which the message label and the name field look-up in
  // save() rely on.
  d->setOption(QFileDialog::DontUseNativeDialog, true);
  d->setAcceptMode(QFileDialog::AcceptSave);
  d->setFileMode(QFileDialog::AnyFile);
  d->setModal(false);
  if (!options.nameFilter.empty()) d->setNameFilter(toQString(options.nameFilter));
  if (!options.defaultSuffix.empty()) d->setDefaultSuffix(toQString(options.defaultSuffix));
  if (!options.prompt.empty()) d->setLabelText(QFileDialog::Accept, toQString(options.prompt));
  if (!options.message.empty()) {
    auto* label = new QLabel(toQString(options.message), d);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // rowCount() is the first free row: in a grid of 4 rows and 3 columns the label goes to row 4,
    // across all 3.
    if (auto* grid = qobject_cast<QGridLayout*>(d->layout()))
      grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
  }
  d->selectFile(toQString(options.suggestedName));
  d->resize(d->sizeHint());
}

SavePanel::~SavePanel() {
  if (gCurrent == this) gCurrent = nullptr;
  if (impl_->dialog) {
    // The finished handler holds a pointer to this panel, so it is cut off before the dialog
    // hides. A completion still waiting is dropped; one already queued runs.
    QObject::disconnect(impl_->dialog.get(), nullptr, nullptr, nullptr);
    impl_->dialog->hide();
  }
}

Size SavePanel::size() const {
  const QSize s = impl_->dialog->size();
  return {static_cast<double>(s.width()), static_cast<double>(s.height())};
}

Rect SavePanel::frame() const { return fromQRect(impl_->dialog->geometry()); }

void SavePanel::setFrameOrigin(Point origin) {
  // frame() is the content's rectangle; move() places the decorated frame.
  QWidget* w = impl_->dialog.get();
  // With a 4 pixel border and a 30 pixel title bar this is (4, 30), so origin (200, 100) moves the
  // window to (196, 70).
  const QPoint decoration = w->geometry().topLeft() - w->pos();
  w->move(QPoint(static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y))) - decoration);
}

bool SavePanel::isVisible() const { return impl_->dialog->isVisible(); }

void SavePanel::begin(std::function<void(std::optional<std::string>)> completion) {
  impl_->completion = std::move(completion);
  QFileDialog* d = impl_->dialog.get();
  // Without this, a second begin() would leave the earlier handler connected as well.
  QObject::disconnect(d, &QDialog::finished, nullptr, nullptr);
  QObject::connect(d, &QDialog::finished, d, [this, d](int result) {
    if (gCurrent == this) gCurrent = nullptr;
    std::optional<std::string> path;
    if (result == QDialog::Accepted && !d->selectedFiles().isEmpty())
      path = d->selectedFiles().front().toStdString();
    auto done = std::move(impl_->completion);
    impl_->completion = nullptr;
    // Later, from the event loop: the completion may destroy this panel.
    if (done)
      QMetaObject::invokeMethod(qApp, [done = std::move(done), path] { done(path); }, Qt::QueuedConnection);
  });
  gCurrent = this;
  d->show();
  d->raise();
  d->activateWindow();
}

void SavePanel::save(const std::string& path) {
  // As typed: the folder, then the name in the dialog's name field.
  QFileDialog* d = impl_->dialog.get();
  const QFileInfo info(toQString(path));
  d->setDirectory(info.absolutePath());
  // The field gets the bare name, resolved against the folder set above: /tmp/a/b.txt gives /tmp/a
  // and b.txt.
  if (auto* field = d->findChild<QLineEdit*>("fileNameEdit")) field->setText(info.fileName());
  else d->selectFile(toQString(path));
  // Called by name because QFileDialog's accept() is protected. For an existing file Qt first asks
  // about overwriting, and the panel stays open if the user declines.
  QMetaObject::invokeMethod(impl_->dialog.get(), "accept", Qt::DirectConnection);
}

void SavePanel::cancel() { impl_->dialog->reject(); }

SavePanel* SavePanel::current() { return gCurrent; }

Image SavePanel::render() const { return renderWidget(impl_->dialog.get(), 1); }

}  // namespace ostrel::ui
