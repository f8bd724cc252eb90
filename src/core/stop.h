// Two ways to stop. The root context ends at the first termination signal:
// an orderly stop, in which work under way may finish within its own bound
// (a batch being measured is still submitted). The context carried under
// kImmediateStop ends at a second signal: then everything stops at once.
//
// The frame puts the immediate-stop context into the root context; code
// that finishes work after an orderly stop derives that work's context from
// ImmediateStop(ctx) instead of from ctx. Plain values; safe from any thread.
#pragma once

#include "core/context.h"

namespace quorvel {

inline const ContextKey<Context> kImmediateStop{"immediate stop"};

// The context that ends when the process must stop at once; Background()
// when `ctx` carries none (nothing insists).
inline Context ImmediateStop(const Context& ctx) {
  const Context* immediate = ctx.Value(kImmediateStop);
  return immediate ? *immediate : Context::Background();
}

}  // namespace quorvel
