// A name as a person reads it on a terminal: nothing in it can split a
// line or reach the terminal as a control sequence.  The backslash and
// control characters are escaped in C's way ("\\", "\n", "\t", other
// controls in octal: "\033"), bytes that are not UTF-8 (and UTF-8 C1
// controls) in hex ("\xff"), so that a byte of a broken name is told from
// a control character; everything else is kept as it is.
#pragma once

#include <cstddef>

// Appends name, escaped, to the zero-terminated text in out (size bytes in
// all), cutting what does not fit; returns the new length of the text.
size_t show_name(char *out, size_t size, const char *name);

// The name that a text of show_name stands for, back into out (size
// bytes, zero-terminated): len bytes of text, its escapes undone.  Its
// length, or -1 when the text holds an escape that show_name does not
// make, a NUL, or does not fit.
long read_name(char *out, size_t size, const char *text, size_t len);
