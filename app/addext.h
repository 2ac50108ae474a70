// File-name extension helper.
#pragma once

// Replaces the extension of the last component of path (from its last '.'
// on) with ext, or appends ext when that component has no dot.  Separators
// are '/' and '\'.  path must have room for the longer name.
void AddExt(char *path, const char *ext);
