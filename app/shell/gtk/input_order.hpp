// Mouse buttons wait behind the keys typed before them.
//
// The web view hands the page its key events and its mouse events through separate queues, and
// each key waits until the page has taken the one before it. On a busy page a click can thus
// reach the page ahead of keys typed earlier and move the focus under them ("Alice" typed, a
// click into the next field: "Ali" stays, "ce" lands in the next field). So a button event
// that follows keys is held, with all input after it, while keys may still be on their way:
// the page is asked how many keys it has taken until two answers in a row agree, which means
// none was left in flight, and the held input then goes on in its order.
#pragma once

#include <webkit2/webkit2.h>

namespace qv::shell {

// Call once, right after the view is made; `allowed_origin` is the pattern of the pages whose
// keys are counted (the program's own origin). Lives as long as the view.
void keep_input_order(WebKitWebView* view, const char* allowed_origin);

}  // namespace qv::shell
