// `NativeFilter`: the pre-render filter's Python class, a thin shell over `qf::native_filter`. Any
// thread may call any method at any time; the core object keeps its own locks.
#pragma once

#include "python/classes.h"

namespace qf::py {

extern class_def native_filter_class;  // NativeFilter, registered after _NativeStringWriter

}  // namespace qf::py
