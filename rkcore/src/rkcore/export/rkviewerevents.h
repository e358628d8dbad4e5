#pragma once

// What the viewer event callback (LPFuncOnVNCEventCallback, rkcallbacks.h)
// reports, by name: the event kinds in its `event` argument and, for the
// state event, the viewer states in its `msg` argument. The library's own
// enumerations (JNI::eVNCCallbackEvent, JNI::eVNCState) carry the same
// values; the application and the tests use these names.

// event
enum RKViewerEvent {
  RKV_EVENT_STATE = 0,           // msg: an RKViewerState (or a code below)
  RKV_EVENT_FRAME = 1,
  RKV_EVENT_LOG = 2,
  RKV_EVENT_ERROR = 3,
  RKV_EVENT_CLIPBOARD = 4,
  RKV_EVENT_FRAME_SIZE = 5,      // p0, p1: width and height
  RKV_EVENT_RKP2P_ACCEPTED = 7,
};

// msg of RKV_EVENT_STATE. For the states p0 and p1 point to two ints; for
// 8 and 9 the second is the error code of the session's end.
enum RKViewerState {
  RKV_STATE_PORT_READY = 1,      // p1: the local port the viewer connects to
  RKV_STATE_THREAD_STARTED = 2,
  RKV_STATE_CONNECTING = 3,
  RKV_STATE_AUTHENTICATING = 4,  // the viewer asks for the password
  RKV_STATE_RKP2P_UP = 5,
  RKV_STATE_CONNECTED = 6,
  RKV_STATE_ENDED = 7,           // the viewer ended or failed
  RKV_STATE_REJECTED = 8,        // the far side rejected
  RKV_STATE_TERMINATED = 9,      // the far side (or a failure) ended it
  RKV_STATE_RKP2P_FAILED = 10,
};
