// Where the networking layer learns of a cancel request: the library's cancel flags, unless a
// probe is installed (tests install one to cancel at a moment of their choosing).
#pragma once

using zr_net_cancel_probe_t = bool (*)();

// NULL restores the library's flags.
void zr_net_set_cancel_probe(zr_net_cancel_probe_t probe);
// A soft or hard cancel has been requested (the socket streams' test).
bool zr_net_cancel_requested();
// The same after polling for one (the handshake's test: it also notices a parent that ended).
bool zr_net_poll_cancel();
