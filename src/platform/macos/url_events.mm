// The get-URL Apple Event on macOS for the stray-event wait of a second process: the handler object
// that the event manager calls on the main thread, its registration, and the wait's run-loop
// passes. A running instance never registers it: Qt's application delegate installs its own
// get-URL handler when the event loop starts (replacing any other) and hands each URL over as a
// QFileOpenEvent, which the toolkit passes on (app::route_url_events_of). Compiled on macOS only;
// everything it hands URLs to is the portable core in core/oauth_bridge/url_events.cpp.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/oauth_bridge.h"

namespace {

// 'GURL' is both the event class and the event ID; '----' the direct-object keyword.
constexpr std::uint32_t GET_URL_CODE = 0x4755524C;
constexpr std::uint32_t DIRECT_OBJECT_KEYWORD = 0x2D2D2D2D;

}  // namespace

@interface KorrinAppleURLHandler : NSObject
- (void)handleGetURLEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)replyEvent;
@end

@implementation KorrinAppleURLHandler
- (void)handleGetURLEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)replyEvent {
  core::oauth_bridge::handle_get_url_event([event]() -> std::optional<std::string> {
    NSAppleEventDescriptor* param = [event paramDescriptorForKeyword:DIRECT_OBJECT_KEYWORD];
    if (param == nil) throw core::ValueError("get-URL event without a direct object");
    NSString* text = [param stringValue];
    if (text == nil) return std::nullopt;
    return std::string([text UTF8String]);
  });
}
@end

namespace {
// The event manager keeps no owning reference to its handler: this one lives as long as the process.
KorrinAppleURLHandler* g_handler = nil;
}  // namespace

namespace core::oauth_bridge {

void register_url_scheme_handler() {
  KorrinAppleURLHandler* handler = [[KorrinAppleURLHandler alloc] init];
  KorrinAppleURLHandler* old = g_handler;
  g_handler = handler;
  [[NSAppleEventManager sharedAppleEventManager] setEventHandler:handler
                                                     andSelector:@selector(handleGetURLEvent:withReplyEvent:)
                                                   forEventClass:GET_URL_CODE
                                                      andEventID:GET_URL_CODE];
#if !__has_feature(objc_arc)
  [old release];
#else
  (void)old;
#endif
  log("registered macOS Apple Event handler for signinwithapple:// and pellam://app-open");
}

void wait_briefly_for_stray_callback_and_forward(double timeout) {
  StrayEventLoop loop;
  // Without the application object a bare run loop never receives the event; nothing else is
  // started: no window, no event loop of the application.
  loop.prepare = [] {
    [NSApplication sharedApplication];
    register_url_scheme_handler();
  };
  loop.run_once = [](double seconds) {
    [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:seconds]];
  };
  wait_for_stray_callback_and_forward(timeout, loop);
}

}  // namespace core::oauth_bridge
