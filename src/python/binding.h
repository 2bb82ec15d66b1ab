// The binding layer's common ground, for the class and function units: owning references and the
// deferred-release pool (refs.h), errors, the entry guard and the waits (errors.h), interned names
// (names.h), the one argument binder (binder.h) and the converters (args.h).
//
// Every entry point is a thin typed body wrapped by `guarded` (through the binder's adapters): the
// guard releases deferred references and turns any escaping failure into a Python exception, so no
// C++ exception ever unwinds into the interpreter.
#pragma once

#include "python/args.h"
#include "python/binder.h"
#include "python/errors.h"
#include "python/names.h"
#include "python/refs.h"
