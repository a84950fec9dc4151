// The status-bar icon on macOS: an NSStatusItem in the system status bar
// with the tray's image, tooltip and menu. A left click (its release, and
// each click of a double click) goes to the icon channel; a right click or
// a Control-click goes there as a right click and opens the menu below the
// icon; the pointer entering, moving over and leaving the icon goes there
// too. AppKit sends these actions while the window's loop polls the
// application's events on the main thread, so the channels are filled there.
#import <AppKit/AppKit.h>

#include <cstring>
#include <memory>
#include <string>

#include "zorvik/gui/status_bar.hpp"

#if __has_feature(objc_arc)
#error "the status item's objects are retained and released by hand: build this file without ARC"
#endif

namespace {

// Points on the status bar (22 high); the 32-pixel image is drawn into them.
constexpr CGFloat kIconPoints = 18.0;
// Between the icon's lower edge and the menu that opens under it.
constexpr CGFloat kMenuGap = 4.0;

NSString* ns_string(const std::string& text) {
  NSString* string = [NSString stringWithUTF8String:text.c_str()];
  return string ? string : @"";
}

}  // namespace

// The target of the status item's button and of the menu's items. It holds
// neither: the icon below owns all three.
@interface ZorvikStatusItemTarget : NSObject {
 @private
  NSStatusItem* statusItem_;
  NSMenu* menu_;
}
- (id)initWithStatusItem:(NSStatusItem*)statusItem menu:(NSMenu*)menu;
- (void)iconClicked:(id)sender;
- (void)menuItemChosen:(id)sender;
@end

@implementation ZorvikStatusItemTarget

- (id)initWithStatusItem:(NSStatusItem*)statusItem menu:(NSMenu*)menu {
  self = [super init];
  if (self) {
    statusItem_ = statusItem;
    menu_ = menu;
  }
  return self;
}

- (void)iconClicked:(id)sender {
  (void)sender;
  NSEvent* event = [NSApp currentEvent];
  const NSEventType type = event ? [event type] : NSEventTypeLeftMouseUp;
  const bool control = event && ([event modifierFlags] & NSEventModifierFlagControl) != 0;
  if (type == NSEventTypeRightMouseUp || control) {
    zorvik::post_icon_event({zorvik::IconEvent::Kind::Click, zorvik::PointerButton::Right, true});
    NSStatusBarButton* button = [statusItem_ button];
    [menu_ popUpMenuPositioningItem:nil
                         atLocation:NSMakePoint(0.0, NSHeight([button bounds]) + kMenuGap)
                             inView:button];
    return;
  }
  zorvik::post_icon_event({zorvik::IconEvent::Kind::Click, zorvik::PointerButton::Left, true});
  if (event && [event clickCount] == 2) {
    zorvik::post_icon_event({zorvik::IconEvent::Kind::DoubleClick, zorvik::PointerButton::Left, false});
  }
}

- (void)menuItemChosen:(id)sender {
  id represented = [sender representedObject];
  if (![represented isKindOfClass:[NSString class]]) return;
  const char* id_text = [(NSString*)represented UTF8String];
  if (id_text) zorvik::post_menu_event(zorvik::MenuEvent{id_text});
}

- (void)mouseEntered:(NSEvent*)event {
  (void)event;
  zorvik::post_icon_event({zorvik::IconEvent::Kind::Enter, zorvik::PointerButton::Left, false});
}

- (void)mouseMoved:(NSEvent*)event {
  (void)event;
  zorvik::post_icon_event({zorvik::IconEvent::Kind::Move, zorvik::PointerButton::Left, false});
}

- (void)mouseExited:(NSEvent*)event {
  (void)event;
  zorvik::post_icon_event({zorvik::IconEvent::Kind::Leave, zorvik::PointerButton::Left, false});
}

@end

namespace zorvik {

namespace {

// The image as AppKit holds it: one bitmap of the given pixels, drawn at
// the status bar's icon size.
NSImage* make_image(const RgbaImage& image) {
  NSBitmapImageRep* bitmap = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:nullptr
                                                                      pixelsWide:image.width
                                                                      pixelsHigh:image.height
                                                                   bitsPerSample:8
                                                                 samplesPerPixel:4
                                                                        hasAlpha:YES
                                                                        isPlanar:NO
                                                                  colorSpaceName:NSDeviceRGBColorSpace
                                                                    bitmapFormat:NSBitmapFormatAlphaNonpremultiplied
                                                                     bytesPerRow:image.width * 4
                                                                    bitsPerPixel:32];
  if (!bitmap) return nil;
  unsigned char* pixels = [bitmap bitmapData];
  const NSInteger stride = [bitmap bytesPerRow];
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
  if (!pixels || stride < static_cast<NSInteger>(row_bytes)) {
    [bitmap release];
    return nil;
  }
  for (int row = 0; row < image.height; ++row) {
    std::memcpy(pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride),
                image.pixels.data() + static_cast<std::size_t>(row) * row_bytes, row_bytes);
  }
  NSImage* picture = [[NSImage alloc] initWithSize:NSMakeSize(kIconPoints, kIconPoints)];
  [picture addRepresentation:bitmap];
  [bitmap release];
  return picture;
}

class AppKitStatusIcon final : public StatusIcon {
 public:
  AppKitStatusIcon(RgbaImage image, std::string tooltip, StatusMenu menu)
      : image_(std::move(image)), tooltip_(std::move(tooltip)), menu_(std::move(menu)) {}

  ~AppKitStatusIcon() override {
    @autoreleasepool {
      // The button, its tracking area and the menu's items point at the
      // target without holding it, and AppKit may keep any of them a little
      // longer (an event already on its way): each lets go of the target
      // before the target goes.
      if (status_item_) {
        NSStatusBarButton* button = [status_item_ button];
        [button setTarget:nil];
        [button setAction:nullptr];
        if (tracking_area_) [button removeTrackingArea:tracking_area_];
        [[NSStatusBar systemStatusBar] removeStatusItem:status_item_];
        [status_item_ release];
      }
      for (NSMenuItem* entry in [ns_menu_ itemArray]) [entry setTarget:nil];
      [ns_menu_ release];
      [tracking_area_ release];
      [target_ release];
    }
  }

  Result<std::monostate> create() {
    @autoreleasepool {
      // The application object exists once the window is up; made here
      // otherwise, since the status bar belongs to it.
      [NSApplication sharedApplication];

      NSImage* picture = make_image(image_);
      if (!picture) return Error{"the icon image could not be made"};

      ns_menu_ = [[NSMenu alloc] initWithTitle:@""];
      [ns_menu_ setAutoenablesItems:menu_.auto_enable_items() ? YES : NO];

      status_item_ = [[[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength] retain];
      NSStatusBarButton* button = status_item_ ? [status_item_ button] : nil;
      if (!button) {
        [picture release];
        return Error{"the status-bar icon could not be made"};
      }
      target_ = [[ZorvikStatusItemTarget alloc] initWithStatusItem:status_item_ menu:ns_menu_];

      for (const StatusMenuItem& item : menu_.items()) {
        NSMenuItem* entry = [[NSMenuItem alloc] initWithTitle:ns_string(item.text)
                                                       action:@selector(menuItemChosen:)
                                                keyEquivalent:@""];
        [entry setTarget:target_];
        [entry setEnabled:item.enabled ? YES : NO];
        [entry setRepresentedObject:ns_string(item.id)];
        [ns_menu_ addItem:entry];
        [entry release];
      }

      // What VoiceOver reads for the icon.
      [picture setAccessibilityDescription:ns_string(tooltip_)];
      [button setImage:picture];
      [picture release];
      [button setToolTip:ns_string(tooltip_)];
      // No menu on the item itself: it would take every click. The button's
      // action sees the releases of both buttons and opens the menu itself
      // on a right click.
      [button setTarget:target_];
      [button setAction:@selector(iconClicked:)];
      [button sendActionOn:NSEventMaskLeftMouseUp | NSEventMaskRightMouseUp];
      // Kept, so that the icon can take it off the button again.
      tracking_area_ = [[NSTrackingArea alloc]
          initWithRect:NSZeroRect
               options:NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved | NSTrackingActiveAlways |
                       NSTrackingInVisibleRect
                 owner:target_
              userInfo:nil];
      [button addTrackingArea:tracking_area_];
    }
    return std::monostate{};
  }

  const RgbaImage& image() const override { return image_; }
  const std::string& tooltip() const override { return tooltip_; }
  const StatusMenu& menu() const override { return menu_; }

 private:
  RgbaImage image_;
  std::string tooltip_;
  StatusMenu menu_;
  NSStatusItem* status_item_ = nil;
  NSMenu* ns_menu_ = nil;
  NSTrackingArea* tracking_area_ = nil;
  ZorvikStatusItemTarget* target_ = nil;
};

}  // namespace

Result<std::shared_ptr<StatusIcon>> create_status_icon(RgbaImage image, std::string tooltip, StatusMenu menu) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return Error{"the icon image is not width x height RGBA"};
  }
  if (![NSThread isMainThread]) return Error{"the status bar is reached only from the main thread"};
  auto icon = std::make_shared<AppKitStatusIcon>(std::move(image), std::move(tooltip), std::move(menu));
  if (auto created = icon->create(); !created) return created.error();
  register_status_icon(icon);
  return std::shared_ptr<StatusIcon>(icon);
}

void pump_status_bar_events() {
  // Nothing to do: AppKit sends the item's actions from the application's
  // event loop, which the window's loop already runs.
}

void set_status_bar_waker(std::function<void()> wake) {
  // Nothing to do: the clicks are application events, which end the window
  // loop's wait by themselves.
  (void)wake;
}

}  // namespace zorvik
