/*
 * Declares the method rows for the version and level functions, which the module registers first.
 */
#pragma once
#include "python/binding.h"

namespace qf::py {
extern PyMethodDef version_def;
extern PyMethodDef normalize_level_def;
extern PyMethodDef syslog_severity_def;
extern PyMethodDef normalized_syslog_severity_def;
extern PyMethodDef level_table_def;
}  // namespace qf::py
