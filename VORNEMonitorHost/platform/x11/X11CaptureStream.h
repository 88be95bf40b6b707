// A capture stream on X11: one window through XComposite (its own pixels, even where it is
// covered) or one RandR monitor composed from the included applications' windows. Pictures
// are read with MIT-SHM and scaled with libyuv into buffers of exactly the configured size.
// Internal to platform/x11.
//
// Threads: all streams share one capture thread (created once, for the process); control
// calls post to it and complete there. Samples are handed to the output queue one at a
// time: a newer picture replaces one the queue has not taken yet. Reads run on a timer of
// the configured interval until the consumer aligns them; aligned reads start as far ahead
// of each tick as recent pictures took from read to delivery, plus a small margin. Reading
// on change, a window is read once its damage settles, and the aligned reads only look for
// damage until none has come for 100 ms.
#pragma once

#include <memory>

#include "platform/ScreenCapture.h"
#include "platform/x11/X11Desktop.h"

namespace vorne::x11 {

CaptureStreamRef makeX11CaptureStream(std::shared_ptr<XcbConnection> connection,
                                      const ContentFilter& filter,
                                      const StreamConfiguration& configuration,
                                      CaptureStream::StopHandler stopped);

}  // namespace vorne::x11
