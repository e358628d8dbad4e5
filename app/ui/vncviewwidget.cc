#include "app/ui/vncviewwidget.h"

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>

#include "app/RemoteView/keymap.h"
#include "app/platform/mainqueue.h"

using namespace keymap;

namespace {

// X11 modifier state bits in a key event's native modifiers.
constexpr uint32_t kX11ShiftMask = 1;
constexpr uint32_t kX11LockMask = 2;

uint32_t ButtonBit(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    case Qt::MiddleButton: return 4;
    case Qt::BackButton: return 8;
    case Qt::ForwardButton: return 16;
    default: return 0;
  }
}

}  // namespace

VNCViewWidget::VNCViewWidget(RKCoreObject* rkCore, QWidget* parent)
    : QWidget(parent), view_(this, rkCore) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

CGSize VNCViewWidget::boundsSize() {
  return {static_cast<double>(width()), static_cast<double>(height())};
}

void VNCViewWidget::setNeedsDisplay() {
  // From the viewer thread: update() belongs to the main thread. Only the
  // part the frames changed is repainted; several frames before one paint
  // add up to one rectangle, taken by the first routine to run.
  QPointer<VNCViewWidget> self(this);
  std::weak_ptr<bool> alive = alive_;
  rkapp::MainQueue::Get().Async([self, alive] {
    if (alive.expired() || !self)
      return;
    CGRect r = self->view_.takeNeedsDisplayRect();
    if (r.width <= 0 || r.height <= 0)
      return;
    // The view's rectangle has its origin at the bottom left.
    int top = self->height() - static_cast<int>(r.y + r.height);
    self->update(QRect(static_cast<int>(r.x), top, static_cast<int>(r.width),
                       static_cast<int>(r.height)));
  });
}

void VNCViewWidget::display() {
  repaint();
}

uint32_t VNCViewWidget::pressedMouseButtons() {
  return buttons_;
}

uint32_t VNCViewWidget::modifierFlags() {
  return modifiers_;
}

bool VNCViewWidget::event(QEvent* e) {
  if (e->type() == QEvent::ShortcutOverride) {
    // Keys go to the far side, not to menu shortcuts.
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

void VNCViewWidget::paintEvent(QPaintEvent* e) {
  // The painter is clipped to the region asked for, so the fill and the
  // image below touch only that.
  QPainter painter(this);
  painter.fillRect(e->rect(), QColor(33, 33, 33));
  double h = height();
  view_.drawRect([&](const uint32_t* pixels, int w, int fh, CGRect r, bool smooth) {
    QImage image(reinterpret_cast<const uchar*>(pixels), w, fh, w * 4, QImage::Format_RGB32);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    painter.setRenderHint(QPainter::Antialiasing, smooth);
    // The view's rectangle has its origin at the bottom left.
    painter.drawImage(QRectF(r.x, h - r.y - r.height, r.width, r.height), image);
    if (!view_.showVNCLog())
      return;
    // The log overlay: newest line at the top of the frame, right-aligned.
    painter.setRenderHint(QPainter::Antialiasing, true);
    QFont font = painter.font();
    font.setPointSize(12);
    painter.setFont(font);
    int i = 0;
    for (const VNCViewLog& line : view_.logLinesLocked()) {
      double y = r.y + r.height - 20.0 * (i + 1);
      painter.setPen(line.error ? Qt::red : Qt::blue);
      painter.drawText(QRectF(0, h - y - 20, r.x + r.width, 20), Qt::AlignRight | Qt::AlignVCenter,
                       QString::fromStdString(line.log));
      ++i;
    }
  });
}

void VNCViewWidget::Pointer(QMouseEvent* e) {
  QPointF p = e->position();
  view_.sendPointerEvent(p.x(), height() - p.y());
}

void VNCViewWidget::mousePressEvent(QMouseEvent* e) {
  buttons_ |= ButtonBit(e->button());
  Pointer(e);
}

void VNCViewWidget::mouseReleaseEvent(QMouseEvent* e) {
  buttons_ &= ~ButtonBit(e->button());
  Pointer(e);
}

void VNCViewWidget::mouseMoveEvent(QMouseEvent* e) {
  Pointer(e);
}

void VNCViewWidget::wheelEvent(QWheelEvent* e) {
  QPointF p = e->position();
  view_.sendWheelEvent(p.x(), height() - p.y(), e->angleDelta().y());
}

uint16_t VNCViewWidget::KeyCode(QKeyEvent* e) {
  return VirtualKeyOfX11KeyCode(e->nativeScanCode());
}

bool VNCViewWidget::ModifierKey(QKeyEvent* e, bool press) {
  uint16_t code = KeyCode(e);
  uint32_t bit = ModifierFlagOfKey(code);
  if (bit == 0)
    return false;
  if (bit == NSEventModifierFlagCapsLock) {
    // The lock toggles on the press; its state before the press comes
    // from the native modifier state.
    if (!press || e->isAutoRepeat())
      return true;
    bool wasOn = (e->nativeModifiers() & kX11LockMask) != 0;
    if (wasOn)
      modifiers_ &= ~NSEventModifierFlagCapsLock;
    else
      modifiers_ |= NSEventModifierFlagCapsLock;
    view_.flagsChanged(code, modifiers_);
    return true;
  }
  if (press)
    modifiers_ |= bit;
  else
    modifiers_ &= ~bit;
  if (!e->isAutoRepeat())
    view_.flagsChanged(code, modifiers_);
  return true;
}

void VNCViewWidget::keyPressEvent(QKeyEvent* e) {
  uint32_t native = e->nativeModifiers();
  if ((native & kX11LockMask) != 0)
    modifiers_ |= NSEventModifierFlagCapsLock;
  else if (KeyCode(e) != kVK_CapsLock)
    modifiers_ &= ~NSEventModifierFlagCapsLock;
  if ((native & kX11ShiftMask) == 0 && KeyCode(e) != kVK_Shift && KeyCode(e) != kVK_RightShift)
    modifiers_ &= ~NSEventModifierFlagShift;
  if (ModifierKey(e, true))
    return;
  // Combinations with Command (Super) are claimed and sent nowhere.
  if ((modifiers_ & NSEventModifierFlagCommand) != 0 && view_.performKeyEquivalent())
    return;
  view_.keyDown(KeyCode(e));
}

void VNCViewWidget::keyReleaseEvent(QKeyEvent* e) {
  if (ModifierKey(e, false))
    return;
  if (e->isAutoRepeat())
    return;  // the platform's repeats are presses only
  if ((modifiers_ & NSEventModifierFlagCommand) != 0)
    return;
  view_.keyUp(KeyCode(e));
}
