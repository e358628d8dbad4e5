#pragma once

// The frame view's widget: draws the view's frame copy and hands mouse,
// wheel and key input to the VNCView logic, mapping X11 key codes to the
// key table. A new frame repaints only the part of the widget that the
// view says changed. While it has the focus, it takes every key before menu
// shortcuts do; when it loses the focus, it lets go on the far side of every
// key and button it holds down there. Main thread, except setNeedsDisplay (any thread).

#include <QWidget>

#include <memory>

#include "app/RemoteView/vncview.h"

class VNCViewWidget : public QWidget, public VNCViewHost {
 public:
  VNCViewWidget(RKCoreObject* rkCore, QWidget* parent);

  VNCView* vncView() { return &view_; }

  // VNCViewHost
  CGSize boundsSize() override;
  void setNeedsDisplay() override;
  void display() override;
  uint32_t pressedMouseButtons() override;
  uint32_t modifierFlags() override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void Pointer(QMouseEvent* e);
  // The key table's code of a key event; kVK_None when unknown.
  uint16_t KeyCode(QKeyEvent* e);
  bool ModifierKey(QKeyEvent* e, bool press);
  // The modifier state a key event carries (keymap::ModifierFlag bits).
  static uint32_t EventFlags(QKeyEvent* e);

  VNCView view_;
  uint32_t buttons_ = 0;
  // The modifier state of the key event being handled.
  uint32_t modifiers_ = 0;
  // Alive flag for redraws posted from the viewer thread.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
