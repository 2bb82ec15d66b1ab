// The callback marker functions (in_callback, enter_callback, exit_callback) and report_unraisable.
#pragma once

#include "python/binding.h"

namespace qf::py {

extern PyMethodDef in_callback_def;
extern PyMethodDef enter_callback_def;
extern PyMethodDef exit_callback_def;
extern PyMethodDef report_unraisable_def;

}  // namespace qf::py
