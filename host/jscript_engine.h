// What JScript does that the engine's hooks and internals give
// (jscript_engine.inc, built into the engine's own translation unit):
// JScript's dates, and where in the source a compile error stands.
#pragma once

#include "duktape.h"

// Puts JScript's text members (toString, toDateString, toTimeString,
// toUTCString, toGMTString, toLocaleString, toLocaleDateString,
// toLocaleTimeString) and getYear on the Date.prototype of ctx's thread, and
// makes its Date.parse and new Date(text) read texts as JScript does.
void velk_duk_install_jscript_dates(duk_context* ctx);

// While ctx's thread compiles a script (in the engine's errCreate hook of a
// compile error): the byte offset in the source of the token the compiler
// stopped at. -1 when it compiles nothing.
long velk_duk_compile_offset(duk_context* ctx);

// Makes the thread that runs on ctx's heap check for an interrupt (and so for
// the execution time-out) at its next instruction.
void velk_duk_interrupt_soon(duk_context* ctx);
