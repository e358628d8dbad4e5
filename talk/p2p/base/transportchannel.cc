/*
 * Formats a channel's name and readable and writable flags as text, and stores each flag, firing
 * its signal only when the flag actually changes.
 */
#include "talk/p2p/base/transportchannel.h"

namespace cricket {

namespace {
const char READABLE_ABBREV[] = "_R";
const char WRITABLE_ABBREV[] = "_W";
}  // namespace

std::string TransportChannel::ToString() const {
  std::string text = "Channel[" + name_ + "|";
  // Index 1 picks the letter and index 0 the underscore, so a readable but unwritable channel
  // named audio gives "Channel[audio|R_]".
  text += READABLE_ABBREV[readable_ ? 1 : 0];
  text += WRITABLE_ABBREV[writable_ ? 1 : 0];
  text += "]";
  return text;
}

void TransportChannel::set_readable(bool readable) {
  if (readable_ != readable) {
    readable_ = readable;
    SignalReadableState(this);
  }
}

void TransportChannel::set_writable(bool writable) {
  if (writable_ != writable) {
    writable_ = writable;
    SignalWritableState(this);
  }
}

}  // namespace cricket
