#include "app/ui/vncviewwidget.h"

#include <QFocusEvent>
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
constexpr uint32_t kX11ControlMask = 4;
constexpr uint32_t kX11Mod1Mask = 8;   // Alt
constexpr uint32_t kX11Mod4Mask = 64;  // Super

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

uint32_t VNCViewWidget::EventFlags(QKeyEvent* e) {
  // From the event itself, never from a copy kept across events: a
  // modifier let go while another window had the keyboard would stay in
  // such a copy and claim every later key.
  uint32_t native = e->nativeModifiers();
  Qt::KeyboardModifiers qt = e->modifiers();
  uint32_t flags = 0;
  if ((native & kX11ShiftMask) != 0 || (qt & Qt::ShiftModifier) != 0)
    flags |= NSEventModifierFlagShift;
  if ((native & kX11LockMask) != 0)
    flags |= NSEventModifierFlagCapsLock;
  if ((native & kX11ControlMask) != 0 || (qt & Qt::ControlModifier) != 0)
    flags |= NSEventModifierFlagControl;
  if ((native & kX11Mod1Mask) != 0 || (qt & Qt::AltModifier) != 0)
    flags |= NSEventModifierFlagOption;
  if ((native & kX11Mod4Mask) != 0 || (qt & Qt::MetaModifier) != 0)
    flags |= NSEventModifierFlagCommand;
  return flags;
}

bool VNCViewWidget::ModifierKey(QKeyEvent* e, bool press) {
  uint16_t code = KeyCode(e);
  uint32_t bit = ModifierFlagOfKey(code);
  if (bit == 0)
    return false;
  if (e->isAutoRepeat())
    return true;
  if (bit == NSEventModifierFlagCapsLock) {
    // The lock toggles on the press; the event's state is the one before.
    if (!press)
      return true;
    modifiers_ ^= NSEventModifierFlagCapsLock;
    view_.flagsChanged(code, modifiers_);
    return true;
  }
  // The event's state is the one before this key changed.
  if (press)
    modifiers_ |= bit;
  else
    modifiers_ &= ~bit;
  view_.flagsChanged(code, modifiers_);
  return true;
}

void VNCViewWidget::keyPressEvent(QKeyEvent* e) {
  modifiers_ = EventFlags(e);
  if (ModifierKey(e, true))
    return;
  // Combinations with Command (Super) are claimed and sent nowhere.
  if ((modifiers_ & NSEventModifierFlagCommand) != 0 && view_.performKeyEquivalent())
    return;
  view_.keyDown(KeyCode(e));
}

void VNCViewWidget::keyReleaseEvent(QKeyEvent* e) {
  modifiers_ = EventFlags(e);
  if (ModifierKey(e, false))
    return;
  if (e->isAutoRepeat())
    return;  // the platform's repeats are presses only
  // A claimed combination's key was never pressed on the far side; a key
  // pressed there before Command went down is released there.
  if ((modifiers_ & NSEventModifierFlagCommand) != 0 && !view_.holdsKey(KeyCode(e)))
    return;
  view_.keyUp(KeyCode(e));
}

void VNCViewWidget::focusOutEvent(QFocusEvent* e) {
  // Whatever is let go from now on is let go in another window.
  buttons_ = 0;
  view_.releasePressed();
  QWidget::focusOutEvent(e);
}
