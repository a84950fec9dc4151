#pragma once
// The CoreGraphics display and event services the injector uses. On Apple
// builds this is the real framework; elsewhere a stand-in with the same names
// and argument shapes that records what would have been posted (its test
// controls are in core_graphics_control.hpp).
#if defined(__APPLE__)

#include <CoreGraphics/CoreGraphics.h>

#else

#include <cstdint>

extern "C" {

typedef double CGFloat;
typedef std::uint32_t CGDirectDisplayID;
typedef std::uint16_t CGKeyCode;
typedef const void* CFTypeRef;

struct CGPoint {
  CGFloat x;
  CGFloat y;
};

struct CGSize {
  CGFloat width;
  CGFloat height;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};

struct CGEventStandIn;
struct CGEventSourceStandIn;
typedef CGEventStandIn* CGEventRef;
typedef CGEventSourceStandIn* CGEventSourceRef;

// The framework declares these as enumerations with a fixed underlying type
// (CF_ENUM), which C++ does not convert from plain integers; declaring them
// the same way here lets this build reject what a macOS build would.
enum CGError : std::int32_t {
  kCGErrorSuccess = 0,
  kCGErrorFailure = 1000,
};

enum CGEventType : std::uint32_t {
  kCGEventLeftMouseDown = 1,
  kCGEventLeftMouseUp = 2,
  kCGEventRightMouseDown = 3,
  kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5,
  kCGEventLeftMouseDragged = 6,
  kCGEventRightMouseDragged = 7,
  kCGEventKeyDown = 10,
  kCGEventKeyUp = 11,
};

enum CGMouseButton : std::uint32_t {
  kCGMouseButtonLeft = 0,
  kCGMouseButtonRight = 1,
};

enum CGEventField : std::uint32_t {
  kCGMouseEventPressure = 2,
  kCGMouseEventSubtype = 7,
  kCGTabletEventPointPressure = 19,
  kCGTabletEventTiltX = 20,
  kCGTabletEventTiltY = 21,
  kCGTabletEventRotation = 22,
  kCGTabletEventDeviceID = 24,
};

enum CGEventMouseSubtype : std::uint32_t {
  kCGEventMouseSubtypeTabletPoint = 1,
};

// An option set (CF_OPTIONS): a plain integer type with named bits.
typedef std::uint64_t CGEventFlags;
enum : CGEventFlags {
  kCGEventFlagMaskShift = 0x20000,
  kCGEventFlagMaskCommand = 0x100000,
};

enum CGEventTapLocation : std::uint32_t {
  kCGHIDEventTap = 0,
};

CGError CGGetActiveDisplayList(std::uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                               std::uint32_t* displayCount);
CGDirectDisplayID CGMainDisplayID(void);
CGRect CGDisplayBounds(CGDirectDisplayID display);

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                   CGPoint mouseCursorPosition, CGMouseButton mouseButton);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, std::int64_t value);
void CGEventSetDoubleValueField(CGEventRef event, CGEventField field, double value);
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
void CFRelease(CFTypeRef cf);

}  // extern "C"

#endif
