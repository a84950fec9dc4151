// For the syntax check only (syntax_check.sh), never for a build: Apple's
// AppKit names that GNUstep's headers do not declare, with the types that
// Apple documents for them.
#import <AppKit/AppKit.h>

// macOS 10.10: the status item's button.
@interface NSStatusItem (ZorvikSyntaxCheck)
- (NSStatusBarButton*)button;
@end

// macOS 10.5: tracking areas on views.
@interface NSView (ZorvikSyntaxCheck)
- (void)addTrackingArea:(NSTrackingArea*)trackingArea;
- (void)removeTrackingArea:(NSTrackingArea*)trackingArea;
@end

// macOS 10.6: the text that accessibility clients read for an image.
@interface NSImage (ZorvikSyntaxCheck)
- (NSString*)accessibilityDescription;
- (void)setAccessibilityDescription:(NSString*)accessibilityDescription;
@end

// macOS 10.6 (GNUstep spells it popUpMenuPositionItem:).
@interface NSMenu (ZorvikSyntaxCheck)
- (BOOL)popUpMenuPositioningItem:(NSMenuItem*)item atLocation:(NSPoint)location inView:(NSView*)view;
@end

// macOS 10.12 names of older constants.
static const NSEventType NSEventTypeLeftMouseUp = NSLeftMouseUp;
static const NSEventType NSEventTypeRightMouseUp = NSRightMouseUp;
static const NSEventMask NSEventMaskLeftMouseUp = NSLeftMouseUpMask;
static const NSEventMask NSEventMaskRightMouseUp = NSRightMouseUpMask;
static const NSEventModifierFlags NSEventModifierFlagControl = NSControlKeyMask;
static const NSBitmapFormat NSBitmapFormatAlphaNonpremultiplied = NSAlphaNonpremultipliedBitmapFormat;
