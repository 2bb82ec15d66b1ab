// Callable-sink dispatch seen from Python: the classes `CallableDispatcher` (the sink registry of
// core/dispatch/registry.h over Python callables, dispatch.cc) and `DispatchChannel` (a handle on
// one generation, dispatch_channel.cc). What they need of the interpreter is in dispatch_hooks.h.
#pragma once

#include "python/dispatch_hooks.h"

namespace qf::py {

extern class_def dispatch_channel_class;     // DispatchChannel
extern class_def callable_dispatcher_class;  // CallableDispatcher

// A `DispatchChannel` object with no generation yet; made before taking the registry lock,
// because allocating can run the garbage collector and with it arbitrary Python code.
ref new_channel_object();

}  // namespace qf::py
